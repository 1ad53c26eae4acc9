import { describe, expect, it } from 'vitest';
import { makeTranslate } from '../app/i18n/translate';
import { en } from '../app/i18n/en';
import { asConversation, asMessage, readAppended, readMessagesKeeping, shownFileName, type ChatMessage, type Member } from './records';
import { readReusing, type ReadAnswer } from './answerReuse';
import { AnswerBytes } from '../app/bridge/answerBytes';
import { dayLabel, messageTime, sameDay, timeline } from './timeline';
import { callLogText, isMissedCall } from './callLogText';
import { readReceipt } from './receipts';
import { countdownText, expiryLabel } from './expiry';
import { fileKindIcon, formatFileSize, pastedFileName } from './files';
import { queryWords, snippetPieces } from './searchSnippet';
import { escapeXml, msUntilNextDay, watermarkImage, watermarkText } from './watermark';
import { blocksMeeting, defaultRowPx, estimateSample, RowHeights, slices } from './messageWindow';
import { File, FileArchive, FileImage, FileSpreadsheet, FileText, FileVideo, FileAudio } from 'lucide-react';

const t = makeTranslate(en, en, 'linux', 'en');

const message = (over: Partial<ChatMessage>): ChatMessage => asMessage({ id: 'm', seq: 1, sender_user: 'a', kind: 'text', sent_at: 0, ...over })!;
const at = (h: number, m: number, s = 0, day = 14) => Date.UTC(2026, 11, day, h, m, s);

describe('grouping', () => {
  it.each([
    ['4:59 apart', at(10, 0), at(10, 4, 59), 'a', 'text', true],
    ['5:00 apart', at(10, 0), at(10, 5), 'a', 'text', false],
    ['across midnight', at(23, 58, 0, 14), at(0, 1, 0, 15), 'a', 'text', false],
    ['another kind', at(10, 0), at(10, 1), 'a', 'file', false],
    ['another sender', at(10, 0), at(10, 1), 'b', 'text', false],
  ])('%s', (_name, first, second, sender, kind, grouped) => {
    const [a, b] = timeline([message({ id: '1', sent_at: first }), message({ id: '2', sent_at: second, sender_user: sender, kind })]);
    expect(a).toMatchObject({ newDay: true, grouped: false });
    expect(b.grouped).toBe(grouped);
    expect(b.newDay).toBe(!sameDay(first, second));
  });

  it('decides the first entry of a part from the message before it', () => {
    const list = [message({ id: '1', sent_at: at(10, 0) }), message({ id: '2', sent_at: at(10, 1) }), message({ id: '3', sent_at: at(10, 2) })];
    expect(timeline(list, 1).map((e) => [e.message.id, e.grouped, e.newDay])).toEqual([
      ['2', true, false],
      ['3', true, false],
    ]);
  });

  it('writes times in each language’s clock and days without the year', () => {
    expect(messageTime('en', at(14, 5))).toBe('02:05 PM');
    expect(messageTime('fr', at(14, 5))).toBe('14:05');
    expect(dayLabel('en', at(12, 0))).toBe('Monday, December 14');
    expect(dayLabel('fr', at(12, 0))).toBe('lundi 14 décembre');
  });
});

describe('reloaded messages', () => {
  const shown = [message({ id: '1', reactions: [{ emoji: '👍', users: ['a'] }] as never }), message({ id: '2', file: { name: 'a.pdf', size: 1, mime: 'application/pdf' } as never })];
  const again = () => shown.map((m) => asMessage(JSON.parse(JSON.stringify(m)))!);
  it.each([
    ['nothing changed', (l: ChatMessage[]) => l, [true, true], true],
    ['a reaction added', (l: ChatMessage[]) => [{ ...l[0], reactions: [{ emoji: '👍', users: ['a', 'b'] }] }, l[1]], [false, true], false],
    ['the file renamed', (l: ChatMessage[]) => [l[0], { ...l[1], file: { ...l[1].file!, name: 'b.pdf' } }], [true, false], false],
    ['a message before them', (l: ChatMessage[]) => [message({ id: '0' }), ...l], [false, true, true], false],
    ['a message after them', (l: ChatMessage[]) => [...l, message({ id: '3' })], [true, true, false], false],
    ['they swap places', (l: ChatMessage[]) => [l[1], l[0]], [true, true], false],
    ['the first moves after one new', (l: ChatMessage[]) => [l[1], message({ id: '3' }), l[0]], [true, false, true], false],
  ])('keeps the shown object when %s', (_name, change, kept, sameList) => {
    const next = change(again());
    const merged = readMessagesKeeping(shown, JSON.parse(JSON.stringify(next)));
    expect(merged.map((m) => shown.includes(m))).toEqual(kept);
    expect(merged).toEqual(next);
    expect(merged === shown).toBe(sameList);
  });

  it.each([
    ['one message appended', (l: ChatMessage[]) => [...l, message({ id: '3' })], [true, true, false]],
    ['two appended, one unreadable', (l: ChatMessage[]) => [...l, message({ id: '3' }), 42, message({ id: '4' })], [true, true, false, false]],
    ['the last one changed', (l: ChatMessage[]) => [l[0], { ...l[1], deleted: true }, message({ id: '3' })], null],
    ['one inserted before', (l: ChatMessage[]) => [message({ id: '0' }), ...l], null],
    ['nothing appended', (l: ChatMessage[]) => l, null],
  ])('reads at once only what was appended: %s', (_name, change, kept) => {
    const merged = readAppended(shown, JSON.parse(JSON.stringify(change(again()))));
    expect(merged?.map((m) => shown.includes(m)) ?? null).toEqual(kept);
  });

  it('reads odd entries as the reader does and skips the unreadable', () => {
    const raw = [{ id: '1', seq: '7', kind: '', verified: null, reactions: [{ emoji: '' }, { emoji: '👍', users: ['a', 3] }] }, 42, { seq: 2 }];
    expect(readMessagesKeeping([], raw)).toEqual([asMessage(raw[0])]);
    const once = readMessagesKeeping([], raw);
    expect(readMessagesKeeping(once, raw)).toBe(once);
  });
});

describe('an answer read from where the last one ended', () => {
  const raw = (id: string, over: Record<string, unknown> = {}) => ({ id, seq: Number(id), sender_user: 'a', body: 'é ' + id, kind: 'text', ...over });
  const earlierRaw = [raw('1'), raw('2', { reactions: [{ emoji: '👍', users: ['a'] }] }), raw('3')];
  const encode = (text: string) => new TextEncoder().encode(text);
  const bytes = (text: string) => AnswerBytes.of(encode(text));
  const read = (text: string, conversation = 'c1'): ReadAnswer => ({ conversation, answer: bytes(text), list: readMessagesKeeping([], JSON.parse(text)) });
  // The answer as the shell sends one that begins with the earlier one's bytes but the last: as its rest.
  const sentAsRest = (answer: string) => {
    const all = encode(answer);
    const from = earlier.answer.length - 1;
    const same = all.length > from && encode(JSON.stringify(earlierRaw)).subarray(0, from).every((b, i) => all[i] === b);
    return same ? earlier.answer.continuedBy(all.subarray(from)) : null;
  };
  const earlier = read(JSON.stringify(earlierRaw));
  const sent = asMessage(raw('4'))!;
  const text = (list: unknown[]) => JSON.stringify(list);
  // The answer's text, the shown list (the earlier answer's by default), and which shown objects the result keeps (null: not reusable).
  it.each<[string, string, ChatMessage[] | null, boolean[] | null, string?]>([
    ['one message appended', text([...earlierRaw, raw('4')]), null, [true, true, true, false]],
    ['two appended after spaces, one unreadable', JSON.stringify(earlierRaw).slice(0, -1) + ' ,\n' + text([42, raw('4'), raw('5')]).slice(1) + '\n', null, [true, true, true, false, false]],
    ['nothing changed', text(earlierRaw), null, [true, true, true]],
    ['the message sent since, now in the answer', text([...earlierRaw, raw('4')]), [...earlier.list, sent], [true, true, true, true]],
    ['a message in the middle edited, as long as before', text([earlierRaw[0], { ...earlierRaw[1], body: 'è 2' }, earlierRaw[2], raw('4')]), null, null],
    ['a reaction on the last one', text([earlierRaw[0], earlierRaw[1], { ...earlierRaw[2], reactions: [{ emoji: '🎉', users: ['b'] }] }]), null, null],
    ['the last one deleted from the store', text(earlierRaw.slice(0, 2)), null, null],
    ['another conversation', text([...earlierRaw, raw('4')]), null, null, 'c2'],
    ['an answer that is no list', '{"error":"unknown_conversation"}', null, null],
    ['a list left open', JSON.stringify(earlierRaw).slice(0, -1) + ',]', null, null],
    ['a shown list that no longer begins with the earlier messages', text([...earlierRaw, raw('4')]), [asMessage(earlierRaw[0])!, ...earlier.list.slice(1)], null],
  ])('%s', (_name, answer, shown, kept, conversation = 'c1') => {
    const before = shown ?? earlier.list;
    const merged = readReusing(earlier, conversation, bytes(answer), before);
    expect(merged?.map((m) => before.includes(m)) ?? null).toEqual(kept);
    if (merged !== null) expect(merged).toEqual(readMessagesKeeping([], JSON.parse(answer)));
    if (kept?.every(Boolean) && kept.length === before.length) expect(merged).toBe(before);
    const rest = sentAsRest(answer);
    if (rest !== null) expect(readReusing(earlier, conversation, rest, before)?.map((m) => before.includes(m)) ?? null).toEqual(kept);
  });

  it('reads all of an answer that follows an empty one', () => {
    const empty = read('[]');
    expect(readReusing(empty, 'c1', bytes(text([raw('1')])), empty.list)).toEqual([asMessage(raw('1'))]);
    expect(readReusing(empty, 'c1', bytes('[]'), empty.list)).toBe(empty.list);
  });
});

describe('call log text', () => {
  const call = (answered: boolean, declined: boolean, duration = 0) => ({ answered, declined, duration });
  it.each([
    [call(true, false, 754), false, 'Call · 12 min 34 s'],
    [call(true, false, 59), true, 'Call · 59 s'],
    [call(false, true), true, 'Call declined'],
    [call(false, true), false, 'You declined the call'],
    [call(false, false), true, 'Call · no answer'],
    [call(false, false), false, 'Missed call'],
  ])('%j mine=%s', (record, mine, text) => {
    expect(callLogText(t, record, mine)).toBe(text);
    expect(isMissedCall(record, mine)).toBe(text === 'Missed call');
  });
});

describe('read receipts', () => {
  const member = (id: string, read: number): Member => ({ user_id: id, display_name: id, read_seq: read, avatar_at: null });
  it.each([
    ['direct read', 'direct', [member('me', 9), member('b', 5)], true, 'Read'],
    ['direct unread', 'direct', [member('me', 9), member('b', 4)], false, 'Sent'],
    ['channel 2 of 5', 'channel', [member('me', 9), member('a', 5), member('b', 7), member('c', 1), member('d', 0), member('e', 4)], false, 'Read by 2 of 5'],
    ['channel 0 of 0', 'channel', [member('me', 9)], false, 'Read by 0 of 0'],
    ['direct without the own member', 'direct', [member('b', 99)], true, 'Read'],
    ['read_seq beyond every seq', 'channel', [member('me', 0), member('a', 1e9)], true, 'Read by 1 of 1'],
  ])('%s', (_name, kind, members, allRead, label) => {
    expect(readReceipt(t, kind, members, 'me', 5)).toEqual({ allRead, label });
  });
});

describe('expiry', () => {
  const minute = 60000;
  it.each([
    [90 * minute, 'disappears in 2 h'],
    [59.5 * minute, 'disappears in 60 min'],
    [10000, 'disappears in 1 min'],
    [-5000, 'disappears in 1 min'],
    [24 * 60 * minute, 'disappears in 1 day'],
    [24 * 60 * minute - 1, 'disappears in 24 h'],
    [24 * 60 * minute + 1, 'disappears in 2 days'],
  ])('%d ms left: %s', (left, text) => {
    expect(countdownText(t, 1e12 + left, 1e12)).toBe(text);
  });

  it.each([
    [3600, '1 h'],
    [86400, '1 day'],
    [604800, '7 days'],
    [5400, '2 h'],
    [1800, '1 h'],
    [129600, '2 days'],
  ])('label of %d s is %s', (s, text) => {
    expect(expiryLabel(t, s)).toBe(text);
  });
});

describe('files', () => {
  it.each([
    [0, 'en', '0 B'],
    [512, 'en', '512 B'],
    [1024, 'en', '1 KB'],
    [1536, 'en', '1.5 KB'],
    [150000, 'en', '146 KB'],
    [1536, 'fr', '1,5 Ko'],
    [5 * 1024 ** 3, 'fr', '5 Go'],
    [2048 * 1024 ** 3, 'en', '2,048 GB'],
  ])('%d bytes in %s: %s', (bytes, lang, text) => {
    expect(formatFileSize(bytes, lang).replace(/\u202f|\u00a0/g, ' ')).toBe(text);
  });

  it.each([
    ['image/svg+xml', FileImage],
    ['video/mp4', FileVideo],
    ['audio/ogg', FileAudio],
    ['application/zip', FileArchive],
    ['application/x-7z-compressed', FileArchive],
    ['text/csv', FileSpreadsheet],
    ['application/vnd.ms-excel', FileSpreadsheet],
    ['application/pdf', FileText],
    ['application/vnd.ms-powerpoint', FileText],
    ['application/octet-stream', File],
    ['', File],
  ])('icon of %j', (mime, icon) => {
    expect(fileKindIcon(mime)).toBe(icon);
  });

  const paste = Date.UTC(2026, 11, 16, 7, 5, 9);
  it.each([
    ['image.png', 'image/png', 'Pasted image-20261216070509.png'],
    ['', 'image/jpeg', 'Pasted image-20261216070509.jpg'],
    ['', '', 'Pasted image-20261216070509.bin'],
    ['report.pdf', 'application/pdf', 'report.pdf'],
  ])('a pasted %j of type %j is staged as %j', (name, mime, staged) => {
    expect(pastedFileName(name, mime, paste, en['chat.pastedName'])).toBe(staged);
  });

  it('drops bidi controls from a shown file name', () => {
    expect(shownFileName('invoice\u202Efdp.exe')).toBe('invoicefdp.exe');
    expect(shownFileName('a\u2066b\u2069c\u202Ad')).toBe('abcd');
  });
});

describe('search snippet', () => {
  const render = (text: string, query: string) => snippetPieces(text, query).map((p) => (p.marked ? `[${p.text}]` : p.text)).join('');

  it.each([
    ['accented Latin', 'Le Café est ouvert', 'café', 'Le [Café] est ouvert'],
    ['unaccented query', 'Le Café est ouvert', 'cafe', 'Le [Café] est ouvert'],
    ['combining marks', 'Cafe\u0301 noir', 'cafe', '[Cafe\u0301] noir'],
    ['Hangul', '안녕하세요 회의 시간', '회의', '안녕하세요 [회의] 시간'],
    ['Devanagari nukta', 'क़लम और ज़रा', 'ज़रा', 'क़लम और [ज़रा]'],
    ['emoji before a match', '😀😀 the crane', 'crane', '😀😀 the [crane]'],
    ['two words, marks in order', 'berth 4 and crane 2', 'crane berth', '[berth] 4 and [crane] 2'],
    ['no word', 'plain body', 'zzz', 'plain body'],
  ])('%s', (_name, text, query, shown) => {
    expect(render(text, query)).toBe(shown);
  });

  it('cuts 30 characters before a deep match, 140 long, after an ellipsis', () => {
    const body = 'x'.repeat(100) + 'needle' + 'y'.repeat(394);
    const pieces = snippetPieces(body, 'needle');
    const shown = pieces.map((p) => p.text).join('');
    expect(shown.startsWith('…' + 'x'.repeat(30) + 'needle')).toBe(true);
    expect(shown).toHaveLength(141);
  });

  it.each([
    ['Hangul, longer folded', '회의 시간 '.repeat(40), '회의', '회의'],
    ['combining marks, shorter folded', 'e\u0301te\u0301 '.repeat(60), 'ete', 'e\u0301te\u0301'],
    ['emoji, two units each', '😀 '.repeat(100), null, null],
    ['capitals and accents', 'ÉCOLE Ça '.repeat(40), 'ecole', 'ÉCOLE'],
  ])('finds the first match deep in a body after %s', (_name, lead, word, firstMark) => {
    // Within the units folded one by one, and past them.
    for (const depth of [200, 2100]) check('x '.repeat(depth) + lead + ' CRÂNE ' + lead, word, firstMark);
  });
  const check = (body: string, word: string | null, firstMark: string | null) => {
    const pieces = snippetPieces(body, 'crane');
    expect(pieces.find((p) => p.marked)?.text).toBe('CRÂNE');
    expect(pieces[0].text).toBe('…');
    // 30 code points before the match, however many units they take.
    expect(Array.from(pieces.slice(1, pieces.findIndex((p) => p.marked)).map((p) => p.text).join(''))).toHaveLength(30);
    if (word !== null) expect(snippetPieces(body, word).find((p) => p.marked)?.text).toBe(firstMark);
  };

  // What the search must give, however it finds the match: the whole body folded one code point at a time and searched at once.
  const foldOne = (cp: string) => cp.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  const foldedWords = (query: string) => Array.from(query).map(foldOne).join('').split(/\s+/).filter((w) => w.length > 0);
  function definedExcerpt(body: string, query: string): { shown: string; matched: boolean } {
    const codePoints = Array.from(body);
    let folded = '';
    const origin: number[] = [];
    codePoints.forEach((cp, i) => {
      const f = foldOne(cp);
      folded += f;
      for (let k = 0; k < f.length; k++) origin.push(i);
    });
    const hits = foldedWords(query)
      .map((w) => folded.indexOf(w))
      .filter((at) => at >= 0);
    const first = hits.length > 0 ? origin[Math.min(...hits)] : codePoints.length;
    const start = Math.max(0, first - 30);
    return { shown: (start > 0 ? '…' : '') + codePoints.slice(start, start + 140).join(''), matched: hits.length > 0 };
  }
  const deep = (text: string) => 'x '.repeat(3000) + text + ' y'.repeat(200);

  it.each([
    ['an accented word, deep', deep('Le Café'), 'cafe'],
    ['an accented query, deep', deep('Le Cafe\u0301'), 'café'],
    ['a word marked by a cedilla near misses', deep('reçu çafe cafe'), 'cafe'],
    ['a word-final capital sigma, deep', deep('ΟΔΟΣ'), 'οδοσ'],
    ['marks out of canonical order, deep', deep('क\u094d\u093c'), 'क\u094d\u093c'],
    ['Devanagari nukta, precomposed body', deep('\u0958लम'), 'क\u093cलम'],
    ['Devanagari nukta, precomposed query', deep('क\u093cलम'), '\u0958लम'],
    ['Hangul, deep', deep('안녕하세요 회의 시간'), '회의'],
    ['Hangul, a word starting inside a syllable', deep('회의'), '\u1174'],
    ['Hangul, each syllable a place to look', '가'.repeat(5000) + '회의', '회의'],
    ['emoji, each a place to look', '😀'.repeat(5000) + ' crane', 'crane'],
    ['an emoji in the query', deep('a 😀crane'), '😀cr'],
    ['a capital outside the basic plane', deep('x\u{10400}y'), 'x\u{10428}y'],
    ['an ideograph outside the basic plane that decomposes', deep('\u{2f800}'), '\u4e3d'],
    ['a word spelled up to a syllable, reached back', deep('abcdefgh가'), 'abcdefgh가'],
    ['a word starting before a syllable', deep('ab회의'), 'b회'],
    ['many marks inside a word', deep('c' + '\u0301'.repeat(50) + 'afe'), 'cafe'],
    ['a longer word starting first', deep('abcdef'), 'bc abcdef'],
    ['the Kelvin sign', deep('500 \u212a'), 'k'],
    ['a ligature that does not decompose', deep('\ufb01ne fine'), 'fine'],
    ['lone surrogates', deep('\ud800crane \udc00x'), 'crane x'],
    ['a match at the very start', 'Café ' + 'x '.repeat(3000), 'cafe'],
    ['a match at the very end', 'x '.repeat(3000) + 'café', 'cafe'],
    ['no match', deep('crane'), 'berth'],
  ])('finds the first match as folding the whole body would: %s', (_name, body, query) => {
    const pieces = snippetPieces(body, query);
    const defined = definedExcerpt(body, query);
    expect(pieces.map((p) => p.text).join('')).toBe(defined.shown);
    expect(pieces.some((p) => p.marked)).toBe(defined.matched);
  });

  it('folds every unit of the basic plane as the native folding of that unit alone', () => {
    const differing: string[] = [];
    for (let unit = 1; unit < 0x10000; unit++) {
      const c = String.fromCharCode(unit);
      if (JSON.stringify(queryWords('a' + c + 'a')) !== JSON.stringify(foldedWords('a' + c + 'a'))) differing.push(unit.toString(16));
    }
    expect(differing).toEqual([]);
  });

  it('shows the last 30 characters when the body holds no word, without splitting an emoji', () => {
    const body = 'a'.repeat(40) + '😀'.repeat(30);
    const shown = snippetPieces(body, 'sender').map((p) => p.text).join('');
    expect(shown).toBe('…' + '😀'.repeat(30));
    expect(snippetPieces('short', 'x').map((p) => p.text).join('')).toBe('short');
  });
});

describe('watermark', () => {
  it('escapes the text and colours the tile by the theme', () => {
    expect(escapeXml(`a&b<c>"d'`)).toBe('a&#38;b&#60;c&#62;&#34;d&#39;');
    const dark = decodeURIComponent(watermarkImage('<Inès>', true));
    expect(dark).toContain('data:image/svg+xml;charset=utf-8,<svg xmlns="http://www.w3.org/2000/svg" width="420" height="220">');
    expect(dark).toContain('<text x="20" y="130" transform="rotate(-24 210 110)" fill="#ffffff" fill-opacity="0.07"');
    expect(dark).toContain('font-family="sans-serif" font-size="15" font-weight="600">&#60;Inès&#62;</text>');
    expect(decodeURIComponent(watermarkImage('x', false))).toContain('fill="#000000"');
    // The url's quoted argument holds no bare quote that could end it.
    expect(watermarkImage(`") x`, true).slice(5, -2)).not.toContain('"');
  });

  it('writes the date in the language’s short numeric form and knows when the day ends', () => {
    const now = new Date(2026, 11, 16, 23, 59, 30);
    expect(watermarkText('Inès', 'pc', 'en', now)).toBe('Inès · pc · 12/16/2026');
    expect(watermarkText('Inès', 'pc', 'fr', now)).toBe('Inès · pc · 16/12/2026');
    expect(msUntilNextDay(now)).toBe(30000);
  });
});

describe('odd records', () => {
  it.each([
    [null],
    [{ id: 7 }],
    [[]],
  ])('drops %j', (value) => {
    expect(asMessage(value)).toBeNull();
    expect(asConversation(value)).toBeNull();
  });

  it('gives missing fields their neutral value', () => {
    expect(asMessage({ id: 'x', kind: 'call', reactions: 'lots', call: null })).toMatchObject({ reactions: [], call: null, body: '', verified: true });
    expect(asConversation({ id: 'c', members: [{ user_id: 'a' }, 'junk'], call: { participants: [1, 2] } })).toMatchObject({
      members: [{ user_id: 'a', display_name: '', read_seq: 0, avatar_at: null }],
      participants: 2,
      ready: false,
    });
  });
});


describe('the drawn window of a long list', () => {
  const list = (n: number) => Array.from({ length: n }, (_, i) => message({ id: 'm' + i, seq: i + 1 }));
  // 95 messages: 10 blocks, the last of 5; every row 50 px until measured.
  const messages = list(95);
  const measured = () => {
    const h = new RowHeights();
    h.set('m0', 50);
    return h;
  };

  it.each([
    ['the first rows', 0, 400, [0, 0]],
    ['a band across two blocks', 450, 550, [0, 1]],
    ['the last rows', 4700, 4800, [9, 9]],
    ['a band above the list', -900, -100, [0, 0]],
    ['a band below the list', 9000, 9900, [9, 9]],
    ['the whole list', -100, 99999, [0, 9]],
  ] as const)('%s', (_, top, bottom, blocks) => {
    expect(blocksMeeting(messages, measured(), top, bottom)).toEqual(blocks);
  });

  it('meets nothing in an empty list', () => {
    expect(blocksMeeting([], new RowHeights(), 0, 800)).toEqual([0, -1]);
  });

  it('stands for undrawn blocks with one spacer each stretch, as tall as their rows', () => {
    const heights = measured();
    heights.set('m1', 150); // the estimate is now the average measured row: 100 px
    const drawn = [2, 3, 9];
    expect(slices(messages, heights, (b) => drawn.includes(b))).toEqual([
      { kind: 'gap', block: 0, height: 50 + 150 + 8 * 100 + 10 * 100 },
      { kind: 'block', block: 2, start: 20, end: 30 },
      { kind: 'block', block: 3, start: 30, end: 40 },
      { kind: 'gap', block: 4, height: 50 * 100 },
      { kind: 'block', block: 9, start: 90, end: 95 },
    ]);
  });

  it('keeps the estimate once enough rows are measured, so a block drawn changes its own height only', () => {
    const heights = new RowHeights();
    const long = list(200);
    for (let i = 0; i < estimateSample; i++) heights.set(long[i].id, 40, i);
    const before = Array.from(heights.blocks(long));
    heights.set('m150', 400, 150);
    heights.set('m151', 400); // without its place: summed again, to the same heights
    const after = Array.from(heights.blocks(long));
    expect(heights.estimate()).toBe(40);
    expect(after.map((px, block) => px - before[block]).filter((d) => d !== 0)).toEqual([2 * 360]);
  });

  it.each([
    ['grown at its end', (l: ChatMessage[]) => [...l, ...list(97).slice(95)]],
    ['grown with a message changed', (l: ChatMessage[]) => [...l.slice(0, 4), message({ id: 'x' }), ...l.slice(5), ...list(97).slice(95)]],
    ['shortened', (l: ChatMessage[]) => l.slice(0, 93)],
  ])('sums a list %s as a fresh count would', (_, change) => {
    const sample = (h: RowHeights) => {
      for (let i = 0; i < estimateSample; i++) h.set('m' + i, 40 + i, i);
    };
    // Measured while the old list was summed, so its sums were kept up to date.
    const heights = new RowHeights();
    sample(heights);
    heights.blocks(messages);
    heights.set('m93', 400, 93);
    heights.set('m41', 300, 41);
    const fresh = new RowHeights();
    sample(fresh);
    fresh.set('m93', 400);
    fresh.set('m41', 300);
    const next = change(messages);
    expect(Array.from(heights.blocks(next))).toEqual(Array.from(fresh.blocks(next)));
  });

  it('sums the blocks again once a row is measured anew', () => {
    const heights = measured();
    expect(heights.blocks(messages)[0]).toBe(500);
    heights.set('m3', 80);
    expect(heights.blocks(messages)[0]).toBe(50 + 80 + 8 * 65);
    heights.clear();
    expect(heights.blocks(messages)[0]).toBe(10 * defaultRowPx);
  });
});
