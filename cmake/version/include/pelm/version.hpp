// The version of this build, for the programs' --version.
//
// One place: the project's version comes from CMake (project(... VERSION ...)); the commit is
// read from git at every build and compiled into one small generated source file, so a new
// commit rebuilds that file and relinks the programs that link pelm_version, nothing else.
// Libraries that parse a command line take the version text as an argument instead of
// linking this, so their tests do not relink when the commit changes.
#pragma once

#include <string_view>

namespace pelm {

// "0.1.0 (git 1a2b3c4d5e6f)" when built from a git checkout, "0.1.0 (git 1a2b3c4d5e6f,
// modified)" when tracked files differed from that commit, "0.1.0" otherwise. --version
// prints it after the program's name.
std::string_view build_version();

}  // namespace pelm
