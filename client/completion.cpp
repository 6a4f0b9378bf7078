/*
 * Turns a description of a command line into the text of a shell completion script.
 * CompletionScript picks the writer for the shell, and that writer walks the global flags and the
 * commands, appending shell code to one string. The writers share helpers but no state, so calls
 * are independent. Help texts and word lists are quoted for the target shell, whereas program,
 * flag and command names also go unquoted into patterns and function names, so they must hold no
 * spaces or shell syntax.
 */
#include "client/completion.hpp"

#include <set>

#include "sidecar/base/text.hpp"

namespace orvane::client {
namespace {

using sidecar::StrCat;

// `s` inside single quotes for bash and zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes here, so a quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// `s` inside single quotes for fish, where a backslash escapes a quote and itself.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Only these two characters are special inside fish's single quotes: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// One line of help text, as the shells show beside a candidate.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(c == '\n' || c == '\t' ? ' ' : c);
  return out;
}

// An empty list gives an empty string, which callers building a case pattern must check for. The
// shells split the result at spaces again, so a choice containing a space would turn into two
// candidates.
std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.append(sep);
    out += w;
  }
  return out;
}

// Every flag of the program once, by name, the globals first: what completes after it.
std::vector<const CompletionFlag*> allFlags(const CommandLineShape& shape) {
  // The pointers lead into shape, which must outlive them unchanged.
  std::vector<const CompletionFlag*> flags;
  std::set<std::string> seen;
  auto add = [&](const CompletionFlag& f) {
    // The first name is the key, so names must not be empty. When two commands have a flag with
    // the same first name, the earlier one decides what completes after it.
    if (seen.insert(f.names.front()).second) flags.push_back(&f);
  };
  for (const auto& f : shape.globals) add(f);
  for (const auto& c : shape.commands)
    for (const auto& f : c.flags) add(f);
  return flags;
}

// Replaces only hyphens: orvane-client becomes _orvane_client.
std::string functionName(const CommandLineShape& shape) {
  std::string name = "_";
  for (char c : shape.program) name.push_back(c == '-' ? '_' : c);
  return name;
}

std::string bashScript(const CommandLineShape& shape) {
  const std::string function = functionName(shape);
  std::vector<std::string> commandNames, globalNames, globalValueNames;
  for (const auto& command : shape.commands) commandNames.push_back(command.name);
  for (const auto& f : shape.globals) {
    for (const auto& n : f.names) {
      globalNames.push_back(n);
      if (f.takesValue) globalValueNames.push_back(n);
    }
  }
  std::string script =
      StrCat("# bash completion for ", shape.program, ". Load it with:\n#   source <(", shape.program,
             " completion bash)\n", function, "() {\n", "  local cur=${COMP_WORDS[COMP_CWORD]} prev='' cmd='' i\n",
             "  (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n",
             "  for (( i = 1; i < COMP_CWORD; i++ )); do\n", "    case ${COMP_WORDS[i]} in\n");
  // Skips the value along with its flag, so in "--port 5 ping" the 5 is passed over and ping
  // becomes cmd. Without any such flag the pattern would be empty, a syntax error in bash, hence
  // the check.
  if (!globalValueNames.empty()) script += StrCat("      ", joined(globalValueNames, "|"), ") (( i++ )) ;;\n");
  script += StrCat("      ", joined(commandNames, "|"), ") cmd=${COMP_WORDS[i]}; break ;;\n", "    esac\n", "  done\n",
                   "  case $prev in\n");
  // The value of a flag: its choices, a path, or nothing to offer.
  std::vector<std::string> files, free;
  for (const CompletionFlag* f : allFlags(shape)) {
    if (!f->takesValue) continue;
    // Choices take precedence over file. Each arm returns, so the flag and command lists further
    // down are not offered where a value belongs.
    if (!f->choices.empty())
      script += StrCat("    ", joined(f->names, "|"), ") COMPREPLY=($(compgen -W ", shQuote(joined(f->choices)),
                       " -- \"$cur\")); return ;;\n");
    else
      (f->file ? files : free).insert((f->file ? files : free).end(), f->names.begin(), f->names.end());
  }
  if (!files.empty())
    script += StrCat("    ", joined(files, "|"),
                     ") compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n");
  if (!free.empty()) script += StrCat("    ", joined(free, "|"), ") COMPREPLY=(); return ;;\n");
  script += "  esac\n  local flags words\n  case $cmd in\n";
  script += StrCat("    '') flags=", shQuote(joined(globalNames)), "; words=", shQuote(joined(commandNames)), " ;;\n");
  for (const auto& command : shape.commands) {
    // Starts from the globals because they are also accepted after the command.
    std::vector<std::string> names = globalNames;
    for (const auto& f : command.flags) names.insert(names.end(), f.names.begin(), f.names.end());
    script += StrCat("    ", command.name, ") flags=", shQuote(joined(names)),
                     "; words=", shQuote(joined(command.argChoices)));
    // A word starting with a dash falls through to the flag list; anything else completes as a
    // path and returns.
    if (command.argIsFile)
      script += "; [[ $cur != -* ]] && { compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\")); return; }";
    script += " ;;\n";
  }
  script +=
      StrCat("  esac\n", "  if [[ $cur == -* ]]; then\n", "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n",
             "  else\n", "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n", "  fi\n", "}\n", "complete -F ",
             function, " ", shape.program, "\n");
  return script;
}

// One flag as zsh's _arguments reads it: --name[help]:value:action, once per name.
void zshFlag(std::vector<std::string>& out, const CompletionFlag& f) {
  std::string help;
  for (char c : oneLine(f.help)) {
    // The help stands between square brackets in the spec, so a bare ] would end it early: "size
    // [px]" becomes "size \[px\]". Shell quoting comes afterwards, around the whole spec.
    if (c == '[' || c == ']' || c == '\\') help.push_back('\\');
    help.push_back(c);
  }
  std::string value;
  // The action after the last colon is a list of choices, the _files function, or a single space,
  // which means a value is required but nothing can be suggested.
  if (f.takesValue) {
    if (!f.choices.empty())
      value = StrCat(":value:(", joined(f.choices), ")");
    else if (f.file)
      value = ":file:_files";
    else
      value = ":value: ";
  }
  for (const auto& n : f.names) out.push_back(shQuote(StrCat(n, "[", help, "]", value)));
}

std::string zshScript(const CommandLineShape& shape) {
  const std::string function = functionName(shape);
  std::vector<std::string> globals;
  for (const auto& f : shape.globals) zshFlag(globals, f);
  // The #compdef tag must stay on the first line, where compinit looks for it in a saved file.
  std::string script =
      StrCat("#compdef ", shape.program, "\n# zsh completion for ", shape.program,
             ". Load it with (after compinit):\n#   source <(", shape.program, " completion zsh)\n# or save it as _",
             shape.program, " in a folder of $fpath.\n", function, "() {\n",
             "  local curcontext=$curcontext state line\n", "  local -a globals commands\n", "  globals=(\n");
  for (const auto& g : globals) script += StrCat("    ", g, "\n");
  script += "  )\n  commands=(\n";
  for (const auto& command : shape.commands)
    script += StrCat("    ", shQuote(StrCat(command.name, ":", oneLine(command.help))), "\n");
  // The double colon in *:: narrows words to the command and what follows it, which is why the
  // inner case can test $words[1].
  script += StrCat("  )\n", "  _arguments -C $globals '1:command:->command' '*::arg:->args' && return\n",
                   "  case $state in\n", "    command) _describe -t commands command commands ;;\n", "    args)\n",
                   "      case $words[1] in\n");
  for (const auto& command : shape.commands) {
    std::vector<std::string> specs;
    for (const auto& f : command.flags) zshFlag(specs, f);
    if (!command.argChoices.empty())
      specs.push_back(shQuote(StrCat("1:argument:(", joined(command.argChoices), ")")));
    else if (command.argIsFile)
      specs.push_back("'1:file:_files'");
    script += StrCat("        ", command.name, ") _arguments $globals ", joined(specs), " ;;\n");
  }
  // An autoloaded file is run to answer a completion already under way, so it must call the
  // function at once; a sourced one only registers it.
  script += StrCat("      esac ;;\n", "  esac\n", "}\n", "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n",
                   "  ", function, " \"$@\"\n", "else\n", "  compdef ", function, " ", shape.program, "\n", "fi\n");
  return script;
}

// complete's options naming a flag and what its value is.
std::string fishFlag(const CompletionFlag& f) {
  std::string options;
  // The three spellings need different options: --prompt gives -l prompt, -p gives -s p, and a
  // longer single-dash name such as -model gives -o model.
  for (const auto& n : f.names) {
    if (n.starts_with("--"))
      options += StrCat(" -l ", n.substr(2));
    else if (n.size() == 2)
      options += StrCat(" -s ", n.substr(1));
    else
      options += StrCat(" -o ", n.substr(1));
  }
  // -x demands a value and rules out files; -F brings files back for this flag despite the general
  // -f that fishScript writes.
  if (f.takesValue) {
    if (!f.choices.empty())
      options += StrCat(" -x -a ", fishQuote(joined(f.choices)));
    else
      options += f.file ? " -r -F" : " -x";
  }
  return options + StrCat(" -d ", fishQuote(oneLine(f.help)));
}

std::string fishScript(const CommandLineShape& shape) {
  const std::string function = functionName(shape);
  const std::string complete = StrCat("complete -c ", shape.program);
  std::vector<std::string> globalValueNames;
  for (const auto& f : shape.globals)
    if (f.takesValue) globalValueNames.insert(globalValueNames.end(), f.names.begin(), f.names.end());
  // The command typed so far, passing over the values of global flags ("--port 5 ping").
  std::string script = StrCat("# fish completion for ", shape.program, ". Load it with:\n#   ", shape.program,
                              " completion fish | source\n", "function ", function, "_command\n",
                              "    set -l tokens (commandline -opc)\n", "    set -e tokens[1]\n",
                              "    while set -q tokens[1]\n", "        switch $tokens[1]\n");
  // Erases the flag itself; the erase after the switch then removes its value. For "--port 5 ping"
  // that leaves ping as the next token. Fish's case takes its patterns separated by spaces, not by
  // bars.
  if (!globalValueNames.empty())
    script += StrCat("            case ", joined(globalValueNames), "\n                set -e tokens[1]\n");
  // The first word without a dash is echoed as the command; status 1 means none was typed yet. In
  // the _using function, set passes that status on, so the test runs only if a command was found.
  script += StrCat("            case '-*'\n", "            case '*'\n", "                echo $tokens[1]\n",
                   "                return 0\n", "        end\n", "        set -e tokens[1]\n", "    end\n",
                   "    return 1\n", "end\n", "function ", function, "_using\n", "    set -l command (", function,
                   "_command)\n", "    and test \"$command\" = \"$argv[1]\"\n", "end\n", complete, " -f\n");
  // The condition stops command names from being offered once a command is present.
  for (const auto& cmd : shape.commands)
    script += StrCat(complete, " -n ", fishQuote(StrCat("not ", function, "_command")), " -a ", fishQuote(cmd.name),
                     " -d ", fishQuote(oneLine(cmd.help)), "\n");
  for (const auto& f : shape.globals) script += StrCat(complete, fishFlag(f), "\n");
  for (const auto& cmd : shape.commands) {
    // Limits a line to one command, for example -n '_orvane_client_using ping'.
    const std::string when = StrCat(" -n ", fishQuote(StrCat(function, "_using ", cmd.name)));
    for (const auto& f : cmd.flags) script += StrCat(complete, when, fishFlag(f), "\n");
    if (!cmd.argChoices.empty()) script += StrCat(complete, when, " -x -a ", fishQuote(joined(cmd.argChoices)), "\n");
    if (cmd.argIsFile) script += StrCat(complete, when, " -F\n");
  }
  return script;
}

}  // namespace

// The name must match exactly, in lower case; a path such as /bin/bash gives nullopt.
std::optional<std::string> CompletionScript(std::string_view shell, const CommandLineShape& shape) {
  if (shell == "bash") return bashScript(shape);
  if (shell == "zsh") return zshScript(shape);
  if (shell == "fish") return fishScript(shape);
  return std::nullopt;
}

}  // namespace orvane::client
