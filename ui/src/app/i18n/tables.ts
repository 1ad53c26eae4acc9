import { en } from './en';
import { fr } from './fr';
import type { Dict } from './translate';

export const dicts: Readonly<Record<string, Dict>> = { en, fr };
