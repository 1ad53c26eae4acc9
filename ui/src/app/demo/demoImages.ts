// PNG pictures drawn on a canvas for the demo's previews and avatars.

async function canvasPng(width: number, height: number, draw: (g: CanvasRenderingContext2D) => void): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  if (!g) return new Uint8Array();
  draw(g);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  return blob ? new Uint8Array(await blob.arrayBuffer()) : new Uint8Array();
}

export function chartPng(title: string): Promise<Uint8Array> {
  return canvasPng(640, 360, (g) => {
    g.fillStyle = '#11151b';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#8fa3bf';
    g.font = '600 22px Inter, sans-serif';
    g.fillText(title, 32, 48);
    const values = [120, 180, 150, 240, 290, 260, 330];
    values.forEach((value, i) => {
      g.fillStyle = i === values.length - 1 ? '#2f7bff' : '#2a3a55';
      const h = value * 0.8;
      g.fillRect(48 + 80 * i, 320 - h, 48, h);
    });
  });
}

const palettes: Record<'first' | 'second' | 'other', [string, string, string]> = {
  first: ['#2f6f8f', '#e0b48f', '#1d2b3a'],
  second: ['#c7783a', '#f1c9a5', '#2c4a3e'],
  other: ['#3c6e57', '#d9a77f', '#23313f'],
};

export function avatarPng(which: 'first' | 'second' | 'other'): Promise<Uint8Array> {
  const [from, head, body] = palettes[which];
  return canvasPng(256, 256, (g) => {
    const gradient = g.createLinearGradient(0, 0, 256, 256);
    gradient.addColorStop(0, from);
    gradient.addColorStop(1, '#11151b');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 256, 256);
    g.fillStyle = body;
    g.beginPath();
    g.ellipse(128, 262, 100, 78, 0, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = head;
    g.beginPath();
    g.arc(128, 112, 52, 0, Math.PI * 2);
    g.fill();
  });
}
