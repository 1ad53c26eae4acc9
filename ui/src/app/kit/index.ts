export { classNames } from './classNames';
export { Logo, Wordmark } from './Brand';
export { Button, Field, TextInput, TextArea, Select, SwitchRow, SegmentedControl } from './Controls';
export { Card, Badge, Callout, Avatar, EmptyState } from './Blocks';
export { Modal } from './Modal';
export { ToastProvider, useToast } from './Toasts';
export { ErrorBoundary } from './ErrorBoundary';
export { QrCode } from './QrCode';
