#!/usr/bin/python3
"""Makes the picture fixtures of tests/image once: small generated inputs in the six
accepted formats and the outputs Pillow gives for the operations the agent mirrors.

Run with Debian's interpreter (python3-pil, python3-numpy):
    /usr/bin/python3 scripts/make_image_refs.py [out_dir]
The results are committed; the C++ tests compare against them within 1 per channel.
"""
import io
import json
import os
import sys

import numpy as np
from PIL import Image

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "images")
BILINEAR = Image.Resampling.BILINEAR
BICUBIC = Image.Resampling.BICUBIC
SOURCE = []


def photo(w, h, seed):
    """Smooth gradients, hard edges and noise: every resampling mistake shows."""
    rng = np.random.RandomState(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    r = 255 * x / max(w - 1, 1)
    g = 255 * y / max(h - 1, 1)
    b = 128 + 100 * np.sin(x / 5.0) * np.cos(y / 7.0)
    img = np.stack([r, g, b], -1)
    disc = (x - w * 0.6) ** 2 + (y - h * 0.4) ** 2 < (min(w, h) * 0.25) ** 2
    img[disc] = [250, 20, 30]
    img[(x.astype(int) // 6 + y.astype(int) // 6) % 2 == 0, 2] = 0
    img += rng.randint(-25, 26, size=img.shape)
    return Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")


def save(img, name, **kw):
    """Writes img; an output identical to the source is not stored twice."""
    if not kw and img.mode == "RGB" and img.size == SOURCE[0].size \
            and img.tobytes() == SOURCE[0].tobytes():
        return "src.png"
    path = os.path.join(OUT, name)
    img.save(path, **kw)
    return name


def bmp_layouts(img):
    """Hand-built BMP files of img: every depth, palettes short and with a gap before the
    pixels, bit masks, RLE, top-down rows, the OS/2 and later headers, trailing bytes."""
    import struct
    w, h = img.size
    rgb = np.asarray(img)

    def file_header(total, offset):
        return b"BM" + struct.pack("<IHHI", total, 0, 0, offset)

    def info(bpp, compression=0, used=0, height=h, size=40, masks=b""):
        head = struct.pack("<IiiHHIIiiII", size, w, height, 1, bpp, compression, 0, 2835, 2835,
                           used, 0) + masks
        return head + b"\0" * (size - len(head))

    def rows(row_bytes, top_down=False):
        order = range(h) if top_down else range(h - 1, -1, -1)
        return b"".join(row_bytes(y) + b"\0" * ((-len(row_bytes(y))) % 4) for y in order)

    def pack(values, bpp):
        bits = "".join(format(int(v), "0%db" % bpp) for v in values)
        bits += "0" * ((-len(bits)) % 8)
        return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

    def write(name, header, palette, data, gap=0, trailing=b"", declared=None):
        offset = 14 + len(header) + len(palette) + gap
        body = header + palette + b"\0" * gap + data
        total = 14 + len(body) if declared is None else declared
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(file_header(total, offset) + body + trailing)
        return name

    def quantized(colours):
        q = img.quantize(colors=colours, method=Image.Quantize.MEDIANCUT)
        pal = q.getpalette()[:3 * colours]
        pal += [0] * (3 * colours - len(pal))
        quads = b"".join(bytes([pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0]) for i in range(colours))
        return np.asarray(q), quads

    names = []
    for bpp in (1, 4, 8):
        index, quads = quantized(1 << bpp)
        data = rows(lambda y: pack(index[y], bpp))
        names.append(write(f"in_bmp_pal{bpp}.bmp", info(bpp), quads, data))
        names.append(write(f"in_bmp_pal{bpp}_top_down.bmp", info(bpp, height=-h), quads,
                           rows(lambda y: pack(index[y], bpp), top_down=True)))
    index, quads = quantized(16)
    data = rows(lambda y: pack(index[y], 8))
    names.append(write("in_bmp_pal8_short_palette.bmp", info(8, used=16), quads, data))
    names.append(write("in_bmp_pal8_gap.bmp", info(8, used=16), quads, data, gap=12))
    names.append(write("in_bmp_pal4_os2.bmp", struct.pack("<IHHHH", 12, w, h, 1, 4),
                       b"".join(quads[i:i + 3] for i in range(0, len(quads), 4)),
                       rows(lambda y: pack(index[y], 4))))

    bgr = lambda y: rgb[y][:, ::-1].tobytes()
    names.append(write("in_bmp_rgb24_top_down.bmp", info(24, height=-h), b"", rows(bgr, True)))
    names.append(write("in_bmp_rgb24_gap.bmp", info(24), b"", rows(bgr), gap=20))
    names.append(write("in_bmp_rgb24_v5.bmp", info(24, size=124), b"", rows(bgr)))
    names.append(write("in_bmp_rgb24_os2.bmp", struct.pack("<IHHHH", 12, w, h, 1, 24), b"", rows(bgr)))
    names.append(write("in_bmp_rgb32.bmp", info(32), b"",
                       rows(lambda y: b"".join(bytes([b, g, r, 7]) for r, g, b in rgb[y]))))
    r5, g5, b5 = (rgb[..., 0] >> 3).astype(np.uint32), (rgb[..., 1] >> 3).astype(np.uint32), (rgb[..., 2] >> 3).astype(np.uint32)
    g6 = (rgb[..., 1] >> 2).astype(np.uint32)
    names.append(write("in_bmp_rgb16.bmp", info(16), b"",
                       rows(lambda y: struct.pack("<%dH" % w, *((r5[y] << 10) | (g5[y] << 5) | b5[y])))))
    names.append(write("in_bmp_masks565.bmp", info(16, 3), struct.pack("<III", 0xF800, 0x07E0, 0x001F),
                       rows(lambda y: struct.pack("<%dH" % w, *((r5[y] << 11) | (g6[y] << 5) | b5[y])))))
    names.append(write("in_bmp_masks_v4_alpha.bmp",
                       info(32, 3, size=108, masks=struct.pack("<IIII", 0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
                       b"", rows(lambda y: b"".join(bytes([b, g, r, 128]) for r, g, b in rgb[y]))))

    index, quads = quantized(256)
    rle8 = b""
    for y in range(h - 1, -1, -1):
        line = list(index[y])
        # Runs of equal pixels, then the rest of the row written out (absolute, word-padded),
        # the last row ended early by an end of line: Pillow fills it with entry 0.
        keep = line if y else line[:5]
        x = 0
        while x < len(keep):
            n = 1
            while x + n < len(keep) and keep[x + n] == keep[x] and n < 255:
                n += 1
            if n >= 2 or len(keep) - x < 3:
                rle8 += bytes([n, keep[x]])
                x += n
            else:
                run = keep[x:x + 3]
                rle8 += bytes([0, 3]) + bytes(run) + b"\0"
                x += 3
        rle8 += b"\0\0"
    names.append(write("in_bmp_rle8.bmp", info(8, 1), quads, rle8 + b"\0\1"))
    index, quads = quantized(16)
    rle4 = b""
    for y in range(h - 1, -1, -1):
        line = list(index[y])
        rle4 += bytes([0, 4, (line[0] << 4) | line[1], (line[2] << 4) | line[3]])
        for v in line[4:]:
            rle4 += bytes([1, v << 4])
        rle4 += b"\0\0"
    names.append(write("in_bmp_rle4.bmp", info(4, 2), quads, rle4 + b"\0\1"))

    # An 8 x 6 picture of 204 bytes whose header declares the 198 it needs.
    small = img.crop((0, 0, 8, 6))
    small_rgb = np.asarray(small)
    body = info(24).replace(struct.pack("<ii", w, h), struct.pack("<ii", 8, 6), 1)
    data = b"".join(small_rgb[y][:, ::-1].tobytes() for y in range(5, -1, -1))
    names.append(write("in_bmp_longer_than_declared.bmp", body, b"", data, trailing=b"\0" * 6))
    return names


def main():
    os.makedirs(OUT, exist_ok=True)
    cases = []
    src = photo(96, 64, 1)
    src.save(os.path.join(OUT, "src.png"))
    SOURCE.append(src)

    # Decoding: the six formats and the colour models, always to 8-bit RGB.
    small = photo(40, 28, 2)
    rgba = small.copy()
    alpha = np.tile(np.linspace(0, 255, 40).astype(np.uint8), (28, 1))
    alpha[:, :6] = 0  # fully transparent pixels keep their colour
    rgba.putalpha(Image.fromarray(alpha, "L"))
    grey = small.convert("L")
    pal = small.quantize(colors=37, method=Image.Quantize.MEDIANCUT)
    la = grey.copy()
    la.putalpha(Image.fromarray(alpha, "L"))
    grey16 = Image.fromarray((np.asarray(grey).astype(np.uint16) * 3).astype(np.uint16))
    inputs = [
        save(small, "in_rgb.png"),
        save(rgba, "in_rgba.png"),
        save(grey, "in_grey.png"),
        save(pal, "in_palette.png"),
        save(la, "in_grey_alpha.png"),
        save(grey16, "in_grey16.png"),
        save(small, "in_rgb.jpg", quality=90),
        save(grey, "in_grey.jpg", quality=90),
        save(small.convert("CMYK"), "in_cmyk.jpg", quality=90),
        save(small, "in_rgb.webp", lossless=True),
        save(rgba, "in_rgba.webp", lossless=True),
        save(pal, "in_palette.gif"),
        save(pal, "in_transparent.gif", transparency=3),
        save(pal, "in_animated.gif", save_all=True, append_images=[pal.rotate(180)]),
        save(small, "in_rgb.bmp"),
        save(pal, "in_palette.bmp"),
        save(small, "in_rgb.tif", compression="tiff_lzw"),
        save(rgba, "in_rgba.tif", compression="tiff_lzw"),
    ]
    # BMP layouts that other programs write and Pillow reads but does not write itself.
    inputs += bmp_layouts(photo(13, 7, 3))
    # An orientation tag that must not be applied.
    exif = Image.Exif()
    exif[0x0112] = 6
    inputs.append(save(small, "in_rotated.jpg", quality=90, exif=exif.tobytes()))
    for name in inputs:
        with Image.open(os.path.join(OUT, name)) as im:
            ref = save(im.convert("RGB"), "ref_decode_" + name.replace(".", "_") + ".png")
        cases.append({"op": "decode", "input": name, "ref": ref})

    # Antialiased resampling: enlarge, shrink, both at once, extreme ratios.
    for filt, fname in ((BILINEAR, "bilinear"), (BICUBIC, "bicubic")):
        for w, h in ((150, 110), (37, 23), (9, 7), (200, 20), (96, 64), (1, 1), (96, 5)):
            ref = save(src.resize((w, h), filt), f"ref_{fname}_{w}x{h}.png")
            cases.append({"op": "resize", "input": "src.png", "filter": fname,
                          "width": w, "height": h, "ref": ref})

    # Grey by the 601 luma rule, then the motion picture size.
    cases.append({"op": "grey", "input": "src.png", "ref": save(src.convert("L"), "ref_grey.png")})
    for w, h in ((64, 36), (130, 70)):
        ref = save(src.convert("L").resize((w, h), BICUBIC), f"ref_grey_bicubic_{w}x{h}.png")
        cases.append({"op": "grey_resize", "input": "src.png", "width": w, "height": h,
                      "ref": ref})

    # Shortest side to a square side with bicubic, then the centre square.
    for side in (40, 32, 80):
        wi, hi = src.size
        scale = side / min(wi, hi)
        nw, nh = max(side, round(wi * scale)), max(side, round(hi * scale))
        im = src.resize((nw, nh), BICUBIC)
        left, top = (nw - side) // 2, (nh - side) // 2
        ref = save(im.crop((left, top, left + side, top + side)), f"ref_short_side_{side}.png")
        cases.append({"op": "short_side_crop", "input": "src.png", "side": side, "ref": ref})

    # White square canvas, picture centred (odd margin right/bottom), then bicubic.
    for name, im in (("wide", src.crop((0, 0, 37, 23))), ("tall", src.crop((5, 3, 26, 50)))):
        crop_name = save(im, f"in_{name}.png")
        m = max(im.size)
        canvas = Image.new("RGB", (m, m), (255, 255, 255))
        canvas.paste(im, ((m - im.width) // 2, (m - im.height) // 2))
        ref = save(canvas.resize((48, 48), BICUBIC), f"ref_white_square_{name}_48.png")
        cases.append({"op": "white_square", "input": crop_name, "side": 48, "ref": ref})

    # Canvas twice the long side, filled with the top-left colour, picture centred.
    for name in ("in_wide.png", "in_tall.png"):
        with Image.open(os.path.join(OUT, name)) as im:
            im = im.convert("RGB")
            w, h = im.size
            side = 2 * max(w, h)
            ox, oy = (side - w) // 2, (side - h) // 2
            canvas = Image.new("RGB", (side, side), im.getpixel((0, 0)))
            canvas.paste(im, (ox, oy))
            ref = save(canvas, "ref_pad_" + name.replace(".", "_") + ".png")
        cases.append({"op": "pad_square", "input": name, "ref": ref})

    # Shrink to fit a square, keeping the aspect ratio; never enlarged.
    for limit in (50, 30, 7, 200):
        im = src.copy()
        im.thumbnail((limit, limit), BICUBIC, reducing_gap=None)
        ref = save(im, f"ref_fit_{limit}.png")
        cases.append({"op": "fit", "input": "src.png", "max": limit, "ref": ref})

    # Crops widened by a share of the box on each side, clamped to the picture.
    for i, (box, margin) in enumerate((((10.5, 8.25, 40.9, 30.1), 0.3),
                                       ((0.0, 0.0, 20.0, 12.0), 0.3),
                                       ((70.2, 40.7, 95.9, 63.99), 0.3),
                                       ((30.0, 20.0, 50.0, 40.0), 0.0))):
        x0, y0, x1, y1 = box
        mw, mh = (x1 - x0) * margin, (y1 - y0) * margin
        ibox = (int(max(0, x0 - mw)), int(max(0, y0 - mh)),
                int(min(src.width, x1 + mw)), int(min(src.height, y1 + mh)))
        ref = save(src.crop(ibox), f"ref_crop_margin_{i}.png")
        cases.append({"op": "crop_margin", "input": "src.png", "box": list(box),
                      "margin": margin, "ref": ref})

    # JPEG encoding: the decoded pixels of Pillow's file are the reference.
    for q, opt in ((82, True), (90, False), (92, False), (85, False)):
        buf = io.BytesIO()
        src.save(buf, "JPEG", quality=q, optimize=opt)
        name = f"ref_q{q}{'_opt' if opt else ''}.jpg"
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(buf.getvalue())
        cases.append({"op": "jpeg", "input": "src.png", "quality": q, "optimize": opt,
                      "ref": name, "ref_size": len(buf.getvalue())})

    # Target sizes of the fit-within shrink for awkward ratios.
    fits = []
    for w, h, limit in ((4000, 3000, 1024), (2000, 500, 1024), (800, 600, 1024),
                        (1025, 1024, 1024), (1024, 1025, 1024), (3000, 7, 1024),
                        (7, 3000, 1024), (333, 100, 128), (100, 333, 128), (129, 128, 128),
                        (1500, 1001, 128), (1001, 1500, 128), (5000, 1, 128), (640, 360, 128),
                        (128, 128, 128), (127, 300, 128), (2049, 1537, 1024)):
        im = Image.new("1", (w, h))
        im.thumbnail((limit, limit), reducing_gap=None)
        fits.append({"width": w, "height": h, "max": limit, "out": list(im.size)})

    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump({"cases": cases, "fit_sizes": fits}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
