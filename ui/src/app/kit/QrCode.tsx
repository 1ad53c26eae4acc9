import { useMemo } from 'react';
import qrcode from 'qrcode-generator';

const moduleUnits = 4;
const marginUnits = 3;

export interface QrDrawing {
  count: number;
  side: number;
  path: string;
}

/**
 * The symbol for a text: the smallest version that holds it at level M, in
 * byte mode with each character as one byte; null when no version can.
 */
export function qrDrawing(text: string): QrDrawing | null {
  const qr = qrcode(0, 'M');
  try {
    qr.addData(text, 'Byte');
    qr.make();
  } catch {
    return null;
  }
  const count = qr.getModuleCount();
  let path = '';
  for (let row = 0; row < count; row++) {
    for (let col = 0; col < count; col++) {
      if (qr.isDark(row, col)) path += `M${marginUnits + col * moduleUnits} ${marginUnits + row * moduleUnits}h${moduleUnits}v${moduleUnits}h-${moduleUnits}z`;
    }
  }
  return { count, side: count * moduleUnits + 2 * marginUnits, path };
}

/** A QR code that scales to its container, black modules on white whatever the theme. */
export function QrCode({ text }: { text: string }) {
  const drawing = useMemo(() => qrDrawing(text), [text]);
  return (
    <div className="cl-qr" role="img" aria-label="QR code">
      {drawing && (
        <svg viewBox={`0 0 ${drawing.side} ${drawing.side}`} shapeRendering="crispEdges" aria-hidden="true">
          <rect width={drawing.side} height={drawing.side} fill="#ffffff" />
          <path d={drawing.path} fill="#000000" />
        </svg>
      )}
    </div>
  );
}
