/*
 * Turns a key form into fixed text, building nested names from the inside out.
 */
#include "records/diagnostic.h"

#include "base/debug_text.h"

namespace vor {

std::string diagnostic(DeviceKeyForm form) {
  switch (form) {
    case DeviceKeyForm::Software: return "SoftwareKey";
    case DeviceKeyForm::Ncrypt: return "NcryptKey";
    case DeviceKeyForm::SecureEnclaveSigning: return debug_wrapper("SecureEnclaveKey", debug_wrapper("SeKey", "Signing"));
    case DeviceKeyForm::SecureEnclaveAgreement:
      return debug_wrapper("SecureEnclaveKey", debug_wrapper("SeKey", "Agreement"));
  }
  // Answers a value outside the listed enumerators, such as one made by a cast.
  return "DeviceKey";
}

}  // namespace vor
