import { Button, Callout } from '../kit';
import { RotateCw } from '../kit/Icons';

/** The page's last word: a danger callout and a way to load the window again. */
export function Fatal({ message, reloadLabel, onReload = () => window.location.reload() }: { message: string; reloadLabel: string; onReload?: () => void }) {
  return (
    <div className="cl-fatal">
      <Callout tone="danger" title="Vorlith">
        <p>{message}</p>
        <Button icon={<RotateCw size={16} />} onClick={onReload}>
          {reloadLabel}
        </Button>
      </Callout>
    </div>
  );
}
