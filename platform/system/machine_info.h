// Facts about the machine and the running system, read from the files Linux
// keeps them in. A fact the system does not provide is std::nullopt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The machine's model name (the DMI product name).
std::optional<std::string> device_model();

// A stable identifier of this machine for this application, in the upper-case
// 8-4-4-4-12 form. The machine id itself must not leave the machine, so this
// is a keyed hash of it, as systemd recommends for application-specific ids.
std::optional<std::string> platform_uuid();
std::optional<std::string> platform_uuid_from_machine_id(std::string_view machine_id);

std::optional<std::string> host_name();

// The system's version as "major.minor.patch" (missing parts are 0), from
// the os-release VERSION_ID, else from the kernel release.
std::string os_version();
std::string os_version_from(std::string_view version_id, std::string_view kernel_release);

// A human-readable description: the os-release PRETTY_NAME with the kernel,
// such as "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)".
std::string os_system();

// The KEY=value lines of an os-release file, quotes and escapes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace platform
