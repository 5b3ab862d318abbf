// Variables this process sets for itself alone, for a library it loads to
// read, which the programs it starts (a browser, a file's application) must
// not inherit.
#pragma once

#include <string>
#include <vector>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace platform {

// Adds a name to those kept from started programs. Call while no other
// thread runs (before the toolkit starts); they are only read afterwards.
void keep_from_started_programs(const std::string& name);

// This process's environment without those names, as "NAME=value" entries.
std::vector<std::string> started_program_environment();

// Makes the programs `context` launches start without those names.
void keep_from_launched_programs(GAppLaunchContext* context);

}  // namespace platform
