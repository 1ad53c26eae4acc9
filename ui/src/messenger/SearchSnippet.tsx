import { snippetPieces } from './searchSnippet';

export function SearchSnippet({ text, query }: { text: string; query: string }) {
  return (
    <>
      {snippetPieces(text, query).map((piece, i) => (piece.marked ? <mark key={i}>{piece.text}</mark> : <span key={i}>{piece.text}</span>))}
    </>
  );
}
