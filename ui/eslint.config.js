import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import react from 'eslint-plugin-react';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default tseslint.config(
  { ignores: ['dist', 'node_modules'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { react, 'react-hooks': reactHooks },
    settings: { react: { version: '19' } },
    rules: {
      // Every server and user text is rendered as text, never as markup.
      'react/no-danger': 'error',
      'no-restricted-syntax': [
        'error',
        { selector: "Property[key.name='dangerouslySetInnerHTML']", message: 'Render text, not markup.' },
        { selector: "MemberExpression[property.name='innerHTML']", message: 'Render text, not markup.' },
        { selector: "MemberExpression[property.name='outerHTML']", message: 'Render text, not markup.' },
        { selector: "CallExpression[callee.property.name='insertAdjacentHTML']", message: 'Render text, not markup.' },
      ],
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'warn',
    },
  },
  {
    files: ['scripts/**/*.mjs'],
    languageOptions: { globals: globals.node },
  },
  {
    // Browser tests run in Node and hand functions to the page.
    files: ['tests/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
