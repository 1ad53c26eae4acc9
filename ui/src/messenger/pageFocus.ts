/** The user is looking at this window: it is visible and has the focus. */
export function pageAttended(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}
