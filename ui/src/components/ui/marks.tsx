// The project's own simple marks for the loader keys and the block: plain shapes drawn inline, so the
// interface ships no third-party artwork.
import type { ReactElement } from "react";

type Mark = (props: { className?: string }) => ReactElement;

const svg = (key: string, body: ReactElement): Mark =>
  function LoaderMark({ className }) {
    return (
      <svg viewBox="0 0 24 24" className={className} data-mark={key} aria-hidden="true" focusable="false">
        {body}
      </svg>
    );
  };

// An isometric block: a top face and two side faces.
function blockFaces(top: string, left: string, right: string, topOpacity = 1, leftOpacity = 1, rightOpacity = 1) {
  return (
    <>
      <path d="M12 2 22 7 12 12 2 7Z" fill={top} fillOpacity={topOpacity} />
      <path d="M2 7 12 12V22L2 17Z" fill={left} fillOpacity={leftOpacity} />
      <path d="M22 7 12 12V22L22 17Z" fill={right} fillOpacity={rightOpacity} />
    </>
  );
}

export const BlockMark = svg(
  "block",
  <>
    {blockFaces("#5FA83A", "#8A5A34", "#6E4526")}
    <path d="M2 7 12 12 22 7V9.5L12 14.5 2 9.5Z" fill="#4C8F2C" />
  </>,
);

// The cube of an unknown loader, in the current text colour.
export const CubeMark = svg("cube", blockFaces("currentColor", "currentColor", "currentColor", 1, 0.75, 0.55));

export const loaderMarks: Record<string, Mark> = {
  vanilla: BlockMark,
  fabric: svg(
    "fabric",
    <>
      <rect x="3" y="3" width="18" height="18" rx="3" fill="#DBD0B4" />
      <path d="M3 9 9 3M3 15 15 3M3 21 21 3M9 21 21 9M15 21 21 15" stroke="#7A6A4F" strokeWidth="1.6" />
    </>,
  ),
  quilt: svg(
    "quilt",
    <>
      <rect x="2" y="2" width="9.5" height="9.5" rx="2" fill="#9722FF" />
      <rect x="12.5" y="2" width="9.5" height="9.5" rx="2" fill="#27A2FD" />
      <rect x="2" y="12.5" width="9.5" height="9.5" rx="2" fill="#DC29DD" />
      <rect x="12.5" y="12.5" width="9.5" height="9.5" rx="2" fill="#FEA10E" />
    </>,
  ),
  forge: svg(
    "forge",
    <>
      <rect x="0" y="0" width="24" height="24" rx="4" fill="#2B3340" />
      <path d="M4 8H20L17 12H14V15L17 18H7L10 15V12H6Z" fill="#E0E4EA" />
    </>,
  ),
  neoforge: svg(
    "neoforge",
    <>
      <rect x="0" y="0" width="24" height="24" rx="4" fill="#D7742F" />
      <path d="M6 18V6H9L15 13.5V6H18V18H15L9 10.5V18Z" fill="#FFF4E8" />
    </>,
  ),
  paper: svg(
    "paper",
    <>
      <rect x="0" y="0" width="24" height="24" rx="4" fill="#F4F4F4" />
      <path d="M6 3H14L19 8V21H6Z" fill="#FFFFFF" stroke="#444" strokeWidth="1.2" />
      <path d="M14 3V8H19" fill="none" stroke="#444" strokeWidth="1.2" />
    </>,
  ),
  purpur: svg("purpur", blockFaces("#C79BC7", "#A66FA6", "#8A568A")),
  optifine: svg(
    "optifine",
    <>
      <rect x="0" y="0" width="24" height="24" rx="4" fill="#B02E26" />
      <circle cx="12" cy="12" r="6.5" fill="none" stroke="#FFFFFF" strokeWidth="2.5" />
      <circle cx="12" cy="12" r="2.2" fill="#FFFFFF" />
    </>,
  ),
};
