#include <algorithm>
#include <span>

#include "checks/app_checks.h"
#include "platform/files.h"
#include "platform/mach_o.h"

namespace morvane {
namespace {

bool runsOn(Processor processor, const platform::MachOArchitecture& architecture) {
  switch (processor) {
    case Processor::appleSilicon:
      return architecture.cpuType == platform::cpu_type::arm64 || architecture.cpuType == platform::cpu_type::x86_64;
    case Processor::intel:
      return architecture.cpuType == platform::cpu_type::x86_64;
  }
  return true;
}

}  // namespace

CheckResult checkProcessor(const CheckedApp& app) {
  const auto executable = app.info("CFBundleExecutable");
  // A name of its own in Contents/MacOS: nothing else is the app's executable.
  if (!executable || executable->find('/') != std::string::npos || *executable == "." || *executable == "..") {
    return {};
  }
  const auto bytes = platform::readFileStart(app.app / "Contents" / "MacOS" / *executable, platform::kMachOHeaderBytes);
  if (!bytes) return {};
  const platform::MachOHeader header = platform::readMachOHeader(
      std::span(reinterpret_cast<const unsigned char*>(bytes.value().data()), bytes.value().size()));
  if (header.kind != platform::MachOKind::code) return {};
  const auto processor = app.processor();
  if (!processor) return {};
  if (std::ranges::any_of(header.architectures, [&](const auto& a) { return runsOn(*processor, a); })) return {};
  check_failure::NoCodeForThisProcessor refused{*processor, {}};
  for (const auto& architecture : header.architectures) refused.held.push_back(platform::architectureName(architecture));
  return CheckFailure(std::move(refused));
}

}  // namespace morvane
