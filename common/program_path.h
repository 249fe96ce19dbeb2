// The command line of a program that lives beside this one: the hand-over between the agent
// and the starter starts each from the other's folder.
#pragma once

#include <string>

// The module path up to and including its last backslash (or, without one, its last colon),
// followed by fileName; fileName alone when the path has neither. Quoted when it holds a blank.
std::string SiblingProgram(const std::string& modulePath, const std::string& fileName);
