#include "app/dialogs.h"

namespace tessaly::app {

const char* caption_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return "Warning";
    case MessageKind::kError:
      return "Error";
    case MessageKind::kInformation:
      return "Information";
  }
  return "";
}

}  // namespace tessaly::app
