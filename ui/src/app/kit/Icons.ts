// The outline icons the kit and its users draw, in one place.
export {
  ArrowLeft,
  Fingerprint,
  KeyRound,
  Loader2,
  Lock,
  LogOut,
  MessageSquare,
  Nfc,
  Phone,
  PhoneOff,
  RotateCw,
  Settings,
  Usb,
  Hourglass,
} from 'lucide-react';
