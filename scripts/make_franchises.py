#!/usr/bin/env python3
"""Builds reelkit/people/franchises.json: which franchise each character tag of the picture
tagger belongs to.

Inputs (facts from public records, kept outside the repository):
  selected_tags_v3.csv     the tagger's own tag list; category 4 rows are its character tags
  character_copyright.tsv  character tag -> copyright tag, as the tag board files them

A franchise slug starts as the copyright tag with "_(series)" dropped and every run of other
symbols made "_". The tables below then say where that is not good enough:

- MERGED: copyrights that the data shows sharing characters (one cast spread over a game and its
  spin-off, every Precure season) get one slug, so a character of one is backed by the other.
- SLUGS: the slug is what the show-label test compares with the label a user gives a show's
  files, letters and digits only, "part of or contains". The board often names a franchise by a
  long romaji title while users (and AniList's English-first titles, which the panel offers)
  write another; a slug that is a common core of both titles matches either. Very short slugs
  match inside unrelated labels ("air" inside "Fairy Tail"), so those are lengthened.
  A slug of at most SHORT letters and digits only matches whole words of a label (the agent
  compares it so: "k_on" is in "K-On! Season 2" but not in "Attack on Titan"); a longer one
  matches anywhere inside it.
- Collisions: a slug that the label test would find inside another franchise's slug or inside
  one of its titles (a copyright tag of its inputs, reduced the same way), or the other way
  round, names one show's characters in files labelled with the other's title ("amagami" lies
  inside "Maria-sama ga Miteru"). The map is refused until SLUGS lengthens or cuts one of the
  two.
- LEFT_OUT: copyrights that are no franchise (original characters, a catch-all of unrelated
  independent streamers); their tags stay out of the map, so they are never backed and can be
  named only through dialogue.
- Titles: the Characters list names a franchise by its title ("titles" in the map, slug ->
  title), never by its slug, which the tables above may have cut or lengthened ("maria_sama",
  "amagami_ss"). A title is read from the franchise's copyright tag (title_of), or taken from
  TITLES where the tag is not how the show is written.

Usage: make_franchises.py [--data DIR] [--out FILE] [--check]
--check compares with the committed file instead of writing it (exit 1 when they differ).
"""
import argparse
import csv
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_DATA = os.path.join(ROOT, "..", "shared", "data", "franchises")
DEFAULT_OUT = os.path.join(ROOT, "reelkit", "people", "franchises.json")

CHARACTER_CATEGORY = "4"

MERGED = {
    "fate_(series)": "fate",
    "fate/grand_order": "fate",
    "honkai_(series)": "honkai",
    "honkai:_star_rail": "honkai",
    "nier_(series)": "nier",
    "nier:automata": "nier",
    "love_live!": "love_live",
    "link!_like!_love_live!": "love_live",
    "mahou_shoujo_madoka_magica": "madoka_magica",
    "magia_record:_mahou_shoujo_madoka_magica_gaiden": "madoka_magica",
}
# Every season of Precure has its own copyright tag ("dokidoki!_precure", ...).
MERGED_PATTERNS = [(re.compile(r"precure"), "precure")]

SLUGS = {
    # English and romaji titles share this core.
    "boku_no_hero_academia": "hero_academia",
    "neon_genesis_evangelion": "evangelion",
    "sousou_no_frieren": "frieren",
    "suzumiya_haruhi_no_yuuutsu": "haruhi",
    "hibike!_euphonium": "euphonium",
    "tengen_toppa_gurren_lagann": "gurren_lagann",
    "kobayashi-san_chi_no_maidragon": "kobayashi",
    "karakai_jouzu_no_takagi-san": "takagi_san",
    "ijiranaide_nagatoro-san": "nagatoro",
    "haiyore!_nyaruko-san": "nyaruko",
    "shokugeki_no_souma": "shokugeki",
    "go-toubun_no_hanayome": "toubun_no_hanayome",
    "sono_bisque_doll_wa_koi_wo_suru": "bisque_doll",
    "higurashi_no_naku_koro_ni": "higurashi",
    "umineko_no_naku_koro_ni": "umineko",
    "senki_zesshou_symphogear": "symphogear",
    "kidou_senkan_nadesico": "nadesico",
    "world_witches_series": "witches",
    "xenoblade_chronicles_(series)": "xenoblade",
    "neptune_(series)": "neptunia",
    # English title where the romaji one is rarely written.
    "shingeki_no_kyojin": "attack_on_titan",
    # Long titles cut to the part every form of the title keeps.
    "re:zero_kara_hajimeru_isekai_seikatsu": "re_zero",
    "kaguya-sama_wa_kokurasetai_~tensai-tachi_no_renai_zunousen~": "kaguya_sama",
    "kono_subarashii_sekai_ni_shukufuku_wo!": "konosuba",
    "jojo_no_kimyou_na_bouken": "jojo",
    "bishoujo_senshi_sailor_moon": "sailor_moon",
    "toaru_majutsu_no_index": "toaru",
    "yahari_ore_no_seishun_lovecome_wa_machigatteiru.": "yahari_ore_no_seishun",
    "ore_no_imouto_ga_konna_ni_kawaii_wake_ga_nai": "ore_no_imouto",
    "dungeon_ni_deai_wo_motomeru_no_wa_machigatteiru_darou_ka": "dungeon_ni_deai",
    "ano_hi_mita_hana_no_namae_wo_bokutachi_wa_mada_shiranai.": "anohana",
    "chuunibyou_demo_koi_ga_shitai!": "chuunibyou",
    "komi-san_wa_komyushou_desu": "komi_san",
    "panty_&_stocking_with_garterbelt": "panty_stocking",
    "ranma_1/2": "ranma",
    # Too short on their own: they would match inside unrelated labels.
    "air_(visual_novel)": "air_visual_novel",
    "aria_(manga)": "aria_the",
    "ib": "ib_game",
    # Inside another franchise's title, or holding one of its titles.
    "amagami": "amagami_ss",
    "maria-sama_ga_miteru": "maria_sama",
    "nichijou": "nichijou_my_ordinary_life",
    "monster_musume_no_iru_nichijou": "monster_musume",
}

LEFT_OUT = {"original", "indie_virtual_youtuber"}

# Titles the copyright tag does not give: the name a merged franchise goes by, and shows whose
# tag is written otherwise than their title.
TITLES = {
    "amagami_ss": "Amagami SS",
    "fate": "Fate",
    "honkai": "Honkai",
    "nier": "NieR",
    "love_live": "Love Live!",
    "madoka_magica": "Puella Magi Madoka Magica",
    "precure": "Precure",
    "idolmaster": "The Idolmaster",
    "pokemon": "Pok\u00e9mon",
    "k_on": "K-On!",
    "re_zero": "Re:Zero",
    # Titles whose words begin again in upper case after ";", "-" or ".", where the board's tag
    # cannot say so (and "Kin-iro Mosaic" shows the rule is no rule).
    "steins_gate": "Steins;Gate",
    "yu_gi_oh": "Yu-Gi-Oh!",
    "one_punch_man": "One-Punch Man",
    "aldnoah_zero": "Aldnoah.Zero",
    "to_love_ru": "To Love-Ru",
}

# Romaji particles and English small words, written in lower case inside a title
# ("Maria-sama ga Miteru", "Alice in Wonderland").
PARTICLES = {"no", "ga", "wa", "wo", "ni", "to", "de", "e", "mo", "na", "ka", "kara", "made", "yori", "ya",
             "a", "an", "and", "at", "for", "in", "of", "on", "or", "the", "with"}

SLUG_FORM = re.compile(r"^[a-z0-9]+(?:_[a-z0-9]+)*$")
# Letters and digits; a slug this short matches only whole words of a label (the agent's
# SHORT_SLUG holds the same number).
SHORT = 4


def plain_slug(copyright):
    s = copyright
    if s.endswith("_(series)"):
        s = s[: -len("_(series)")]
    s = re.sub(r"[^a-z0-9]+", "_", s.lower()).strip("_")
    return s


def slug_of(copyright):
    if copyright in MERGED:
        return MERGED[copyright]
    for pattern, slug in MERGED_PATTERNS:
        if pattern.search(copyright):
            return slug
    if copyright in SLUGS:
        return SLUGS[copyright]
    return plain_slug(copyright)


def title_of(copyright):
    """A copyright tag as a title: a trailing qualifier in brackets dropped ("_(series)",
    "_(visual_novel)"), "_" made a blank, each word begun in upper case (also after "/" and ":"),
    romaji particles inside the title in lower case."""
    s = re.sub(r"_\([^()]*\)$", "", copyright)
    words = [w for w in s.split("_") if w]
    out = []
    for i, w in enumerate(words):
        if i > 0 and re.sub(r"[^a-z]+$", "", w) in PARTICLES:
            out.append(w)
            continue
        out.append(re.sub(r"(^|[/:])([a-z])", lambda m: m.group(1) + m.group(2).upper(), w))
    return " ".join(out)


def titles_of(franchises, pairs):
    """slug -> title: from TITLES, else from the copyright tag whose own slug is the slug, else
    from the shortest copyright tag of the franchise."""
    copyrights = {}
    for tag, slug in franchises.items():
        copyrights.setdefault(slug, set()).add(pairs[tag])
    titles = {}
    for slug, cs in copyrights.items():
        if slug in TITLES:
            titles[slug] = TITLES[slug]
            continue
        own = sorted(c for c in cs if plain_slug(c) == slug)
        source = own[0] if own else min(sorted(cs), key=len)
        titles[slug] = title_of(source)
    return titles


def label_words(text):
    """The words the label test sees: runs of a-z and 0-9 of the lower-cased text."""
    return [w for w in re.split(r"[^a-z0-9]+", text.lower()) if w]


def inside(part, whole):
    """Whether the label test finds `part` in `whole`, as the agent compares a slug and a label:
    a part of at most SHORT letters and digits must be a run of whole words of `whole`, a longer
    one may stand anywhere in it."""
    p = "".join(label_words(part))
    words = label_words(whole)
    if not p or not words:
        return False
    if len(p) > SHORT:
        return p in "".join(words)
    for i in range(len(words)):
        run = ""
        for w in words[i:]:
            run += w
            if run == p:
                return True
            if len(run) >= len(p):
                break
    return False


def collisions(franchises, pairs):
    """(slug, other slug, text) for every slug the label test finds inside a text of another
    franchise (its slug, or one of its copyright tags), and for every title of a franchise found
    inside another franchise's slug: labels written with that text would name the wrong show."""
    copyrights = {}
    for tag, slug in franchises.items():
        copyrights.setdefault(slug, set()).add(pairs[tag])
    texts = {slug: sorted({slug} | {plain_slug(c) for c in cs}) for slug, cs in copyrights.items()}
    key = lambda t: "".join(label_words(t))
    found = set()
    for slug in sorted(texts):
        for other in sorted(texts):
            if other == slug:
                continue
            for text in texts[other]:
                if key(text) != key(slug) and inside(slug, text):
                    found.add((slug, other, text))
                if key(text) != key(slug) and inside(text, slug):
                    found.add((slug, other, text))
    return sorted(found)


def read_tags(path):
    with open(path, newline="", encoding="utf-8") as f:
        return [row["name"] for row in csv.DictReader(f) if row["category"] == CHARACTER_CATEGORY]


def read_copyrights(path):
    pairs = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in lines[1:]:
        if not line.strip():
            continue
        character, copyright = line.split("\t")[:2]
        pairs[character.strip()] = copyright.strip()
    return pairs


def build(data_dir):
    tags = read_tags(os.path.join(data_dir, "selected_tags_v3.csv"))
    pairs = read_copyrights(os.path.join(data_dir, "character_copyright.tsv"))
    franchises, unpaired, left_out = {}, [], []
    for tag in tags:
        copyright = pairs.get(tag)
        if copyright is None:
            unpaired.append(tag)
        elif copyright in LEFT_OUT:
            left_out.append(tag)
        else:
            franchises[tag] = slug_of(copyright)
    bad = sorted({s for s in franchises.values() if not SLUG_FORM.match(s)})
    if bad:
        raise SystemExit("slugs not in the slug form: " + ", ".join(bad))
    unused = sorted(k for k in list(MERGED) + list(SLUGS) if k not in set(pairs.values()))
    if unused:
        raise SystemExit("tables name copyrights the data doesn't have: " + ", ".join(unused))
    clashes = collisions(franchises, pairs)
    if clashes:
        raise SystemExit(
            "slugs the label test confuses with another franchise (lengthen or cut one in SLUGS): "
            + "; ".join(f"{a} / {b} ({t})" for a, b, t in clashes)
        )
    unused_titles = sorted(set(TITLES) - set(franchises.values()))
    if unused_titles:
        raise SystemExit("TITLES names slugs the map doesn't have: " + ", ".join(unused_titles))
    return franchises, titles_of(franchises, pairs), unpaired, left_out


def text_of(franchises, titles):
    return (
        json.dumps(
            {"franchises": dict(sorted(franchises.items())), "titles": dict(sorted(titles.items()))},
            indent=1,
            ensure_ascii=False,
        )
        + "\n"
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=DEFAULT_DATA)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    if not os.path.isdir(args.data):
        print(f"no input folder {args.data}; give it with --data", file=sys.stderr)
        return 2
    franchises, titles, unpaired, left_out = build(args.data)
    text = text_of(franchises, titles)
    slugs = sorted(set(franchises.values()))
    short = [s for s in slugs if len(s.replace("_", "")) <= SHORT]
    print(f"{len(franchises)} tags, {len(slugs)} franchises", file=sys.stderr)
    print("left out (no franchise): " + ", ".join(left_out), file=sys.stderr)
    print("no copyright known: " + ", ".join(unpaired), file=sys.stderr)
    print("short slugs (check they can't match inside other labels): " + ", ".join(short), file=sys.stderr)
    if args.check:
        with open(args.out, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{args.out} differs from what the inputs give", file=sys.stderr)
                return 1
        return 0
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
