import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { asSearchHits, type ConversationSummary, type SearchHit } from './records';
import { useNewestOnly } from './useLatest';

export const searchDelayMs = 200;
export const searchMinLength = 2;

export function searchActive(searchText: string): boolean {
  return searchText.trim().length >= searchMinLength;
}

/** Searches the stored messages as the user types, again on every list reload. */
export function useMessageSearch(searchText: string, conversations: readonly ConversationSummary[]): SearchHit[] {
  const [hits, setHits] = useState<SearchHit[]>([]);
  const newest = useNewestOnly();
  useEffect(() => {
    const query = searchText.trim();
    const isNewest = newest();
    if (query.length < searchMinLength) {
      setHits([]);
      return;
    }
    const timer = setTimeout(() => {
      NativeApi.searchMessages(query).then(
        (value) => isNewest() && setHits(asSearchHits(value)),
        () => isNewest() && setHits([]),
      );
    }, searchDelayMs);
    return () => clearTimeout(timer);
  }, [searchText, conversations]); // eslint-disable-line react-hooks/exhaustive-deps
  return hits;
}
