// One family of 16 × 16 line icons drawn in the current text colour; decorative, so hidden from
// assistive technology (the buttons that carry them have their own names).
import type { ReactNode } from "react";

function Svg({ size = 16, children, className }: { size?: number; children: ReactNode; className?: string }) {
  return (
    <svg
      className={className ? `icon-svg ${className}` : "icon-svg"}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const PlayIcon = () => (
  <Svg>
    <path d="M5 3.5v9l7-4.5z" fill="currentColor" />
  </Svg>
);
export const StopIcon = () => (
  <Svg>
    <rect x="4" y="4" width="8" height="8" fill="currentColor" />
  </Svg>
);
export const SpeakerIcon = ({ muted = false }: { muted?: boolean }) => (
  <Svg>
    <path d="M2.5 6h2.5l3.5-3v10l-3.5-3h-2.5z" />
    {muted ? <path d="M11 6l3 4M14 6l-3 4" /> : <path d="M11 5.5a3.5 3.5 0 0 1 0 5M12.8 3.8a6 6 0 0 1 0 8.4" />}
  </Svg>
);
export const MicrophoneIcon = () => (
  <Svg>
    <rect x="6" y="2" width="4" height="7.5" rx="2" />
    <path d="M3.8 8a4.2 4.2 0 0 0 8.4 0M8 12.2v2M5.5 14.2h5" />
  </Svg>
);
export const PictureIcon = () => (
  <Svg>
    <rect x="2" y="3" width="12" height="10" rx="1" />
    <circle cx="10.5" cy="6" r="1.2" />
    <path d="M2.5 12l3.5-4 3 3 2-2 2.5 3" />
  </Svg>
);
export const MagnifierIcon = () => (
  <Svg>
    <circle cx="7" cy="7" r="4.3" />
    <path d="M10.2 10.2l3.6 3.6" />
  </Svg>
);
export const PeopleIcon = () => (
  <Svg>
    <circle cx="6" cy="5.5" r="2.3" />
    <path d="M1.8 13.5a4.2 4.2 0 0 1 8.4 0" />
    <circle cx="11.3" cy="6.2" r="1.8" />
    <path d="M11.5 9.4a3.4 3.4 0 0 1 3 3.4" />
  </Svg>
);
export const WindowIcon = () => (
  <Svg>
    <rect x="2" y="3" width="12" height="10" rx="1" />
    <path d="M2 6h12" />
  </Svg>
);
export const QuestionIcon = () => (
  <Svg>
    <circle cx="8" cy="8" r="6" />
    <path d="M6.3 6.2a1.8 1.8 0 1 1 2.4 1.7c-.5.2-.7.6-.7 1.1v.4" />
    <circle cx="8" cy="11.4" r=".5" fill="currentColor" />
  </Svg>
);
export const GearIcon = () => (
  <Svg>
    <circle cx="8" cy="8" r="2.6" />
    <path d="M8 1.8v2M8 12.2v2M1.8 8h2M12.2 8h2M3.6 3.6l1.4 1.4M11 11l1.4 1.4M3.6 12.4L5 11M11 5l1.4-1.4" />
  </Svg>
);
export const GridIcon = () => (
  <Svg>
    <rect x="2.5" y="2.5" width="4.5" height="4.5" />
    <rect x="9" y="2.5" width="4.5" height="4.5" />
    <rect x="2.5" y="9" width="4.5" height="4.5" />
    <rect x="9" y="9" width="4.5" height="4.5" />
  </Svg>
);
export const ListIcon = () => (
  <Svg>
    <path d="M6 4h8M6 8h8M6 12h8" />
    <circle cx="3" cy="4" r=".6" fill="currentColor" />
    <circle cx="3" cy="8" r=".6" fill="currentColor" />
    <circle cx="3" cy="12" r=".6" fill="currentColor" />
  </Svg>
);
export const InsertIcon = () => (
  <Svg>
    <path d="M8 2v7M5 6.5L8 9.5l3-3M2.5 10v3.5h11V10" />
  </Svg>
);
export const ClipIcon = () => (
  <Svg>
    <rect x="2" y="3" width="12" height="10" rx="1" />
    <path d="M6.5 5.8v4.4L10 8z" fill="currentColor" />
  </Svg>
);
export const SimilarIcon = () => (
  <Svg>
    <rect x="2" y="2" width="8" height="7" rx="1" />
    <rect x="6" y="7" width="8" height="7" rx="1" />
  </Svg>
);
export const CrossIcon = () => (
  <Svg size={12}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Svg>
);
export const BoltIcon = () => (
  <Svg>
    <path d="M9 1.5L3.5 9h4l-1 5.5L12.5 7h-4z" />
  </Svg>
);
export const BackIcon = () => (
  <Svg>
    <path d="M10 3L5 8l5 5" />
  </Svg>
);
export const FoldIcon = ({ open }: { open: boolean }) => (
  <Svg size={12}>{open ? <path d="M4 6l4 4 4-4" /> : <path d="M6 4l4 4-4 4" />}</Svg>
);
export const PencilIcon = () => (
  <Svg size={13}>
    <path d="M10.5 2.5l3 3L6 13H3v-3z" />
  </Svg>
);
export const EyeIcon = () => (
  <Svg>
    <path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z" />
    <circle cx="8" cy="8" r="2" />
  </Svg>
);
export const EyeOffIcon = () => (
  <Svg>
    <path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z" />
    <path d="M2.5 2.5l11 11" />
  </Svg>
);
export const PlusIcon = () => (
  <Svg size={14}>
    <path d="M8 3v10M3 8h10" />
  </Svg>
);
export const FolderIcon = () => (
  <Svg>
    <path d="M2 4.5a1 1 0 0 1 1-1h3l1.5 1.5H13a1 1 0 0 1 1 1v6a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" />
  </Svg>
);
export const MediaFileIcon = () => (
  <Svg>
    <path d="M4 1.8h5l3 3v9.4H4z" />
    <path d="M7 7.5v4l3-2z" fill="currentColor" />
  </Svg>
);
export const TickIcon = () => (
  <Svg size={12}>
    <path d="M3 8.5l3 3 7-7" />
  </Svg>
);
export const ExportIcon = () => (
  <Svg>
    <path d="M8 10V2.5M5 5.5l3-3 3 3M2.5 9v4.5h11V9" />
  </Svg>
);
export const StoryboardIcon = () => (
  <Svg>
    <rect x="2" y="2.5" width="5.2" height="4.5" />
    <rect x="8.8" y="2.5" width="5.2" height="4.5" />
    <rect x="2" y="9" width="5.2" height="4.5" />
    <rect x="8.8" y="9" width="5.2" height="4.5" />
  </Svg>
);
export const MoveIcon = () => (
  <Svg>
    <path d="M8 1.8v12.4M1.8 8h12.4M6.3 3.5L8 1.8l1.7 1.7M6.3 12.5L8 14.2l1.7-1.7M3.5 6.3L1.8 8l1.7 1.7M12.5 6.3L14.2 8l-1.7 1.7" />
  </Svg>
);
