#pragma once
// What the window shows for a state: one pure function, every text chosen
// here or in messages.h.

#include <ostream>
#include <string>

#include "installer/installer_state.h"
#include "installer/view_surface.h"

namespace morvane {

struct Presentation {
  std::string status;
  std::string detail;
  std::string buttonTitle;
  bool buttonEnabled = true;
  ButtonAction buttonAction = ButtonAction::primaryAction;
  bool progressVisible = false;
  double progressValue = 0;
  bool spinnerRunning = false;
  bool operator==(const Presentation&) const = default;
};

void PrintTo(const Presentation& presentation, std::ostream* os);

Presentation present(const InstallerState& state);

}  // namespace morvane
