import { avatarHue, initials } from '../app/kit/avatarLook';
import { others, seedConversations } from '../app/demo/demoData';
import { initialView, type CallEngine, type CallStats, type CallView } from './callTypes';

export type DemoScene = 'audio' | 'screen' | 'self' | '';

export function demoScene(search: string): DemoScene {
  const scene = new URLSearchParams(search).get('scene');
  return scene === 'audio' || scene === 'screen' || scene === 'self' ? scene : '';
}

/** The demo conversation's running call gives the remote participants; a conversation without one rings. */
function demoParticipants(conversation: string): { id: string; name: string }[] {
  const call = seedConversations().find((c) => c.id === conversation)?.call;
  const names = new Map(others.map((o) => [o.id, o.name]));
  return (call?.participants ?? [])
    .filter((p) => names.has(p.user))
    .map((p) => ({ id: p.id, name: names.get(p.user)! }));
}

/** A drawn stream: `paint` runs 15 times a second on a canvas of the given size. */
function drawnStream(width: number, height: number, paint: (g: CanvasRenderingContext2D, t: number) => void): { stream: MediaStream; stop: () => void } {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  const draw = () => g && paint(g, performance.now() / 1000);
  draw();
  const timer = setInterval(draw, 1000 / 15);
  const stream = typeof canvas.captureStream === 'function' ? canvas.captureStream(15) : new MediaStream();
  return {
    stream,
    stop: () => {
      clearInterval(timer);
      for (const track of stream.getTracks()) track.stop();
    },
  };
}

function drawnAvatar(name: string) {
  const hue = avatarHue(name);
  return drawnStream(640, 360, (g, t) => {
    const gradient = g.createLinearGradient(0, 0, 640, 360);
    gradient.addColorStop(0, `hsl(${hue} 55% 30%)`);
    gradient.addColorStop(1, `hsl(${(hue + 40) % 360} 55% 18%)`);
    g.fillStyle = gradient;
    g.fillRect(0, 0, 640, 360);
    const r = 70 + 6 * Math.sin(t * 2);
    g.fillStyle = `hsl(${hue} 55% 42%)`;
    g.beginPath();
    g.arc(320, 180, r, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = '#fff';
    g.font = '600 56px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(initials(name), 320, 182);
  });
}

function drawnSlide() {
  return drawnStream(1600, 900, (g, t) => {
    g.fillStyle = '#f4f5f7';
    g.fillRect(0, 0, 1600, 900);
    g.fillStyle = '#2b3a55';
    g.fillRect(0, 0, 1600, 90);
    g.fillStyle = '#fff';
    g.font = '600 40px sans-serif';
    g.textBaseline = 'middle';
    g.fillText('Berth schedule · week 51', 48, 46);
    const heights = [0.42, 0.66, 0.55, 0.8, 0.48, 0.7];
    heights.forEach((h, i) => {
      const bar = 560 * h * (0.96 + 0.04 * Math.sin(t + i));
      g.fillStyle = i % 2 ? '#4f7cc9' : '#6fb38a';
      g.fillRect(180 + i * 210, 780 - bar, 140, bar);
    });
    g.fillStyle = '#444';
    g.font = '32px sans-serif';
    g.fillText('Crane hours per berth', 180, 840);
  });
}

/** A call without the native side: fictional participants, drawn video, no network. */
export class DemoCallSession implements CallEngine {
  private view: CallView;
  private readonly drawings: { stop: () => void }[] = [];

  constructor(
    private readonly conversation: string,
    private readonly onChange: (view: CallView) => void,
    private readonly scene: DemoScene = demoScene(window.location.search),
  ) {
    this.view = initialView(conversation, Date.now() - 754_000);
  }

  private publish(change: Partial<CallView>) {
    this.view = { ...this.view, ...change };
    this.onChange(this.view);
  }

  private draw<T extends { stream: MediaStream; stop: () => void }>(d: T): MediaStream {
    this.drawings.push(d);
    return d.stream;
  }

  async start(video: boolean): Promise<void> {
    const remotes = demoParticipants(this.conversation).map((p, i) => ({
      id: p.id,
      camera: this.scene === 'audio' ? null : this.draw(drawnAvatar(p.name)),
      screen: this.scene === 'screen' && i === 0 ? this.draw(drawnSlide()) : null,
    }));
    this.publish({ status: 'connected', remotes, others: remotes.length });
    if (video || this.scene === 'self') await this.setCamera(true);
  }

  setMuted(on: boolean) {
    this.publish({ muted: on });
  }

  async setCamera(on: boolean): Promise<void> {
    if (on === this.view.camera) return;
    this.publish({ camera: on, self: on ? this.draw(drawnAvatar('Inès Marlow')) : null });
  }

  async setScreen(on: boolean): Promise<void> {
    this.publish({ screen: on });
  }

  applyPrefs() {}

  async refreshKey(): Promise<void> {}

  async stats(): Promise<CallStats> {
    const jiggle = (value: number, spread: number) => Math.round(value + (Math.random() - 0.5) * spread);
    return {
      rttMs: jiggle(38, 6),
      availableKbps: jiggle(2400, 200),
      route: 'relay udp',
      streams: [
        { key: 'out-a', direction: 'out', what: 'voice', codec: 'opus', kbps: jiggle(32, 4) },
        { key: 'in-v1', direction: 'in', what: 'camera', participant: 'p-1', codec: 'VP8', kbps: jiggle(850, 80), width: 640, height: 360, fps: 15, lossPct: 0.4, jitterMs: jiggle(12, 4), dropped: 0 },
        { key: 'in-a1', direction: 'in', what: 'voice', participant: 'p-1', codec: 'opus', kbps: jiggle(30, 4), lossPct: 2.4, jitterMs: jiggle(9, 4), concealedPct: 0.6, bufferMs: jiggle(104, 8) },
        { key: 'in-a2', direction: 'in', what: 'voice', participant: 'p-2', codec: 'opus', kbps: jiggle(30, 4), lossPct: 0, jitterMs: 34, concealedPct: 3.4, bufferMs: jiggle(110, 8) },
      ],
    };
  }

  async leave(): Promise<void> {
    for (const d of this.drawings.splice(0)) d.stop();
    this.publish({ status: 'ended', self: null, remotes: [], others: 0 });
  }
}
