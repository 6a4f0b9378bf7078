// Shell completion scripts for bash, zsh and fish, written from a description of the command line
// that the parser itself gives, so a new flag completes without touching the scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::client {

struct CompletionFlag {
  std::vector<std::string> names;  // "--prompt", "-p"
  std::string help;
  bool takesValue = false;
  bool file = false;                 // the value is a path
  std::vector<std::string> choices;  // the values it takes, when they are few
};

struct CompletionCommand {
  std::string name;
  std::string help;
  std::vector<CompletionFlag> flags;
  std::vector<std::string> argChoices;  // what its first word may be ("replicate", ...), if listed
  bool argIsFile = false;               // its first word is a path
};

struct CommandLineShape {
  std::string program;                  // "orvane-client"
  std::vector<CompletionFlag> globals;  // taken before or after the command
  std::vector<CompletionCommand> commands;
};

// The script for `shell` ("bash", "zsh" or "fish"), or nothing for another shell.
std::optional<std::string> CompletionScript(std::string_view shell, const CommandLineShape& shape);

}  // namespace orvane::client
