import { NativeApi } from '../app/bridge/nativeApi';
import { asMessage, type ChatMessage, type StagedFile } from './records';

export interface SendSteps {
  onSent: (message: ChatMessage) => void;
  clearText: () => void;
  unstageSent: (id: string) => void;
}

function sentMessage(value: unknown): ChatMessage {
  const message = asMessage(value);
  if (!message) throw 'bad_answer';
  return message;
}

/**
 * Sends the text, or each staged file in order with the text as the first
 * one's caption. Stops at the first failure, which it throws: whatever was
 * not sent stays staged, and the text stays while nothing was sent.
 */
export async function sendAll(conversation: string, text: string, staged: readonly StagedFile[], expiresIn: number | null, steps: SendSteps): Promise<void> {
  if (staged.length === 0) {
    steps.onSent(sentMessage(await NativeApi.send(conversation, text, expiresIn)));
    steps.clearText();
    return;
  }
  for (const [i, file] of staged.entries()) {
    steps.onSent(sentMessage(await NativeApi.sendFile(conversation, file.id, i === 0 ? text : '', expiresIn)));
    steps.clearText();
    steps.unstageSent(file.id);
  }
}

export function firstTooBig(staged: readonly StagedFile[], limitBytes: number): StagedFile | null {
  return staged.find((file) => file.size > limitBytes) ?? null;
}
