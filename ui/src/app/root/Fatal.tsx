import { Button, Callout } from '../kit';
import { RotateCw } from '../kit/Icons';

/** The page's last word: a danger callout and a way to load the window again. */
export function Fatal({ message, reloadLabel }: { message: string; reloadLabel: string }) {
  return (
    <div className="cl-fatal">
      <Callout tone="danger" title="Vorlith">
        <p>{message}</p>
        <Button icon={<RotateCw size={16} />} onClick={() => window.location.reload()}>
          {reloadLabel}
        </Button>
      </Callout>
    </div>
  );
}
