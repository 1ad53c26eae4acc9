import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './app/styles/fonts.css';
import './app/styles/app.css';
import './app/styles/onboarding.css';
import './app/styles/settings.css';
import './app/styles/messenger.css';
import './app/styles/calls.css';
import './updates/updates.css';
import { AppRoot } from './app/root/AppRoot';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
