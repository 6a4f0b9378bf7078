// The client's command line: what each mistake is told and with which exit status, and the params
// object the convenience flags build for each provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/options.hpp"
#include "fakes/temp_dir.hpp"
#include "sidecar/base/build_info.hpp"
#include "sidecar/base/version.hpp"

namespace orvane::client {
namespace {

namespace json = boost::json;
using sidecar::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the parser as the program would, with the given arguments and a string stream in place of
// standard input. An error result does not have to be a mistake: help and version text come back
// that way too, with status kExitOk, so the tests read .error().text for both.
std::expected<ClientOptions, CliExit> Parse(std::vector<std::string> args, std::string stdinText = "") {
  // The program name has to go in before the pointers are taken. The insertion moves the strings
  // and may reallocate the vector, which would leave pointers collected earlier dangling. `args`
  // is a copy owned by this call, so the pointers hold until the parser returns.
  args.insert(args.begin(), "orvane-client");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(stdinText);
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), in);
}

// GoogleTest builds a new fixture object for each test, so every test writes its files into a
// `dir` of its own, and the same file name can be used in several tests.
class ClientOptionsTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each case is one wrong command line and a piece of the message it must get. Paths are built from
// `dir`, as the messages for files depend on what is really on disk.
TEST_F(ClientOptionsTest, MistakesEndWithOneLineAndStatus2) {
  // Valid JSON, but an array: it passes the parser and has to be turned down by the check for an
  // object.
  dir.Write("list.json", "[1,2]");
  // Cut off after the colon, so this one fails as JSON, before its kind matters.
  dir.Write("broken.json", "{\"prompt\":");
  dir.Write("bad.run", "# two jobs\ngemini --set imageData=SU1H\nfreepik --bogus\n");
  struct Case {
    std::vector<std::string> args;
    // A part of the message, not the whole. The case with both missing.json and --mode "txt" also
    // fixes an order: it expects the complaint about the mode, so the mode has to be checked
    // before the params file is opened.
    std::string says;
  } cases[] = {
      {{}, "a command is required: generate, run, ping, health, demo, help or completion"},
      {{"generate", "foo"}, R"(unknown provider "foo" (expected replicate, freepik or gemini))"},
      {{"generate"}, "provider"},
      {{"generate", "gemini", "--params", (dir / "missing.json").string()}, "--params: open"},
      {{"generate", "gemini", "--params", (dir / "broken.json").string()}, "is not JSON"},
      {{"generate", "gemini", "--params", (dir / "list.json").string()}, "must hold one JSON object"},
      {{"generate", "gemini", "--params", (dir / "missing.json").string(), "--mode", "txt"},
       R"(--mode "txt": expected image or text for gemini)"},
      {{"generate", "gemini", "--image", (dir / "nothere.png").string()}, "--image"},
      {{"generate", "replicate", "--input", "[1]"}, "--input must be one JSON object"},
      {{"generate", "gemini", "--set", "novalue"}, "expected key=value"},
      {{"generate", "gemini", "--repeat", "0"}, "--repeat"},
      {{"--port", "0", "ping"}, "--port"},
      {{"--port", "5", "--sidecar", "/x", "ping"}, "excludes"},
      {{"--json", "--plain", "ping"}, "excludes"},
      {{"--port", "5", "demo"}, "--port does not apply"},
      {{"run", (dir / "none.run").string()}, "cannot open"},
      {{"run", (dir / "bad.run").string()}, "bad.run:3: "},
      {{"launch"}, R"(unknown command "launch")"},
      {{"--keep", "ping"}, "--keep"},
      {{"ping", "--keep"}, "--keep"},
      {{"completion", "powershell"}, R"(unknown shell "powershell" (expected bash, zsh or fish))"},
      {{"help", "launch"}, R"(help: unknown command "launch")"},
      // A slip of the keyboard is named with what was meant; a word far from every name is not.
      {{"generate", "gemini", "--promt", "a cat"}, "; did you mean --prompt?"},
      {{"generate", "gemini", "--modle=x"}, "; did you mean --model?"},
      {{"generate", "gemini", "--prompt", "x", "--jsno"}, "; did you mean --json?"},
      {{"--prot", "5", "ping"}, "; did you mean --port?"},
      {{"genrate", "gemini"}, R"(; did you mean generate?)"},
      {{"help", "pnig"}, "; did you mean ping?"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto r = Parse(tc.args);
    // Fatal on purpose: the lines below read r.error(), which is undefined when the parse
    // succeeded and holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, HasSubstr(tc.says));
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: "));
    // Not even a final newline is allowed in the text of a mistake, unlike the version text, which
    // ends with one.
    EXPECT_THAT(r.error().text, Not(HasSubstr("\n")));
  }
}

// A job the sidecar cannot run is refused before anything is sent, naming the flag that is missing
// or the values a flag takes; the values given through --params or --set are the user's own.
TEST_F(ClientOptionsTest, RequestsAreCheckedBeforeAnythingIsSent) {
  // Three bytes that are no real PNG are enough here: the accepted cases below show that parsing
  // does not look at the picture's format.
  const std::string pic = dir.Write("in.png", "png").string();
  // The arguments leave out "generate", which the loop puts in front, so each case begins with its
  // provider.
  struct Case {
    std::vector<std::string> args;
    std::string says;  // empty: accepted
  } cases[] = {
      // Required inputs per provider and mode.
      {{"replicate", "--prompt", "cat"}, "replicate needs --model owner/name (the model to run)"},
      {{"replicate", "--model", "", "--prompt", "cat"}, "replicate needs --model"},
      {{"replicate", "--set", "modelId=o/m"}, ""},
      {{"gemini", "--prompt", "cat"}, "gemini needs a picture: --image FILE (or imageData in --params)"},
      {{"gemini", "--mode", "text"}, "gemini needs a picture"},
      {{"gemini", "--set", "imageData="}, "gemini needs a picture"},
      {{"gemini", "--set", "referenceFile=data:image/png;base64,SU1H"}, ""},
      {{"gemini", "--image", pic}, ""},
      {{"freepik"}, "freepik mystic needs --prompt TEXT"},
      {{"freepik", "--mode", "mystic", "--image", pic}, "freepik mystic needs --prompt TEXT"},
      {{"freepik", "--model", "Mystic 2.5"}, "freepik mystic needs --prompt TEXT"},
      {{"freepik", "--mode", "magnific"}, "freepik magnific needs a picture: --image FILE (or imageData in --params)"},
      {{"freepik", "--set", "mode=Magnific", "--prompt", "x"}, "freepik magnific needs a picture"},
      {{"freepik", "--prompt", "x"}, ""},
      {{"freepik", "--set", "imageBase64=SU1H"}, ""},
      // The values a flag takes, listed in the message.
      {{"gemini", "--image", pic, "--mode", "Text"}, R"(--mode "Text": expected image or text for gemini)"},
      {{"freepik", "--image", pic, "--mode", "upscale"},
       R"(--mode "upscale": expected magnific or mystic for freepik)"},
      {{"replicate", "--model", "o/m", "--mode", "text"},
       "--mode applies to freepik (magnific, mystic) and gemini (image, text)"},
      {{"freepik", "--image", pic, "--scale", "3x"}, R"(--scale "3x": expected 2x, 4x, 8x or 16x)"},
      {{"freepik", "--image", pic, "--scale", "4"}, R"(--scale "4": expected 2x, 4x, 8x or 16x)"},
      {{"gemini", "--image", pic, "--scale", "2x"}, "--scale applies to freepik (Magnific): 2x, 4x, 8x or 16x"},
      {{"freepik", "--image", pic, "--scale", "16x"}, ""},
      {{"freepik", "--prompt", "x", "--resolution", "8k"}, R"(--resolution "8k": expected 1k, 2k or 4k)"},
      {{"replicate", "--model", "o/m", "--resolution", "2k"},
       "--resolution applies to freepik (Mystic) and gemini: 1k, 2k or 4k"},
      {{"gemini", "--image", pic, "--resolution", "1k"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args{"generate"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = Parse(args);
    // An accepted case is finished here. It must not reach the checks below, since there is no
    // error to read; the r.error() in the message is evaluated only when the expectation fails.
    if (tc.says.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    // Stricter than a search within the text: the expected words must follow the program name
    // directly, so nothing else can be reported first.
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: " + tc.says));
  }

  // The allowed values are in the help too.
  const std::string help = Parse({"generate", "--help"}).error().text;
  // Each entry must appear in the help of "generate" with the same wording the error messages
  // above use for the allowed values.
  for (const char* listed :
       {"magnific or mystic", "image or text", "2x, 4x, 8x or 16x", "1k, 2k or 4k", "--model-version"})
    EXPECT_THAT(help, HasSubstr(listed));
}

// A run file is checked line by line with the same words a shell would make of it; its mistakes
// name the file and the line.
TEST_F(ClientOptionsTest, RunFileMistakesNameFileAndLine) {
  // A real file, so that the lines naming it fail for the reason under test and not for a missing
  // picture.
  const std::string pic = dir.Write("in.png", "png").string();
  struct Case {
    std::string text;
    std::string says;
  } cases[] = {
      {"replicate --model \"a/b --prompt x\n", "jobs.txt:1: unterminated quote"},
      {"# it's a comment\ngemini --image " + pic + " --prompt 'night\n", "jobs.txt:2: unterminated quote"},
      {"gemini --image " + pic + "\n\nreplicate --prompt \"a cat\"\n", "jobs.txt:3: replicate needs --model"},
      {"freepik --image " + pic + " --scale 3x\n", R"(jobs.txt:1: --scale "3x": expected)"},
      {"generate\n", "jobs.txt:1: provider"},
      {"# nothing\n\n", "run: jobs.txt holds no job"},
      {"gemini --image " + pic + " --promt x\n", "jobs.txt:1: "},
      {"gemini --image " + pic + " --promt x\n", "; did you mean --prompt?"},
      {"gemini --image " + pic + " # a comment 'with an open quote\nfreepik --bogus\n", "jobs.txt:2: "},
  };
  // The file is passed as plain "jobs.txt", so that the messages begin with that name and not with
  // a temporary path. This needs the process to work inside `dir`; the working directory is shared
  // by the whole process, so the old one is kept to be put back after the loop.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.str());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    dir.Write("jobs.txt", tc.text);
    auto r = Parse({"run", "jobs.txt"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: "));
    // A search and not a prefix check, as some cases look at the start of the message and others
    // at its end: the "--promt" line is run twice, once for "jobs.txt:1: " and once for the
    // suggestion.
    EXPECT_THAT(r.error().text, HasSubstr(tc.says));
    EXPECT_THAT(r.error().text, Not(HasSubstr("\n")));
  }
  std::filesystem::current_path(cwd);

  // A file that cannot be read says why, as the system words it.
  const std::string folder = (dir / "jobs.d").string();
  // On Linux a directory can be opened for reading and fails only when it is read, so it needs a
  // message of its own beside the one for a file that cannot be opened.
  std::filesystem::create_directories(folder);
  std::string unreadable = "/proc/sys/vm/compact_memory";  // write-only, even for root
  // Root passes over permission bits, so a file with none would still open for it; that is why
  // root keeps the /proc entry. Any other user gets a file of its own with all permissions taken
  // away.
  if (::geteuid() != 0) {
    unreadable = dir.Write("locked.txt", "gemini --prompt x\n").string();
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  }
  // Both pairs hold two std::string objects. The braced list needs one element type for all its
  // members, and the sums with `folder` and `unreadable` give it.
  for (const auto& [file, says] : {std::pair{folder, "run: " + folder + ": is a directory"},
                                   std::pair{unreadable, "run: cannot open " + unreadable + ": Permission denied"}}) {
    SCOPED_TRACE(file);
    auto r = Parse({"run", file});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: " + says));
  }

  // The jobs on standard input leave nothing for "--params -" to read.
  auto r = Parse({"run", "-"}, "gemini --image " + pic + " --params -\n");
  ASSERT_FALSE(r.has_value());
  // Jobs read from standard input have no file name, so the place is given as "standard input:1".
  EXPECT_THAT(r.error().text,
              HasSubstr("standard input:1: --params - cannot read the standard input that holds the jobs"));
}

// Messages that said something else than what was wrong: each now names the mistake.
TEST_F(ClientOptionsTest, MessagesSayWhatIsWrong) {
  // A job over the sidecar's 32 MiB message limit, here from inline picture data.
  const std::string big = dir.Write("big.json", R"({"imageData":")" + std::string(34u << 20, 'A') + R"("})").string();
  // The oversized case counts on big.json above: 34u << 20 is 35,651,584 characters of picture
  // data, over the 33,554,432 bytes of 32 MiB. The rest of the message adds too little to change
  // the rounded "34.0 MiB".
  struct Case {
    std::vector<std::string> args;
    std::string says;
    // Words the message must not contain, such as a term of the parsing library the user never
    // typed. Empty when the case rules nothing out.
    std::string never;
  } cases[] = {
      {{"-v"}, "unknown option -v; did you mean --version?", "subcommand"},
      {{"-V"}, "; did you mean --version?", "subcommand"},
      {{"version"}, R"(unknown command "version" (expected )", ""},
      {{"version"}, "; did you mean --version?", ""},
      {{"--port", "abc", "ping"}, "--port: abc is not a port number (1 to 65535)", "range"},
      {{"--port", "70000", "ping"}, "--port: 70000 is not a port number (1 to 65535)", ""},
      {{"generate", "gemini", "--repeat", "x"}, "--repeat: x is not a number from 1 to 64", "range"},
      {{"generate", "gemini", "--params", big},
       "the job is 34.0 MiB as a message, over the sidecar's limit of 32 MiB",
       ""},
      {{"generate", "freepik", "--prompt", "a harbour", "--scale", "4x"},
       "--scale applies to Magnific (a picture to upscale); this freepik job is a Mystic one",
       ""},
      {{"generate", "freepik", "--mode", "mystic", "--prompt", "x", "--scale", "2x"},
       "--scale applies to Magnific",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto r = Parse(tc.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: "));
    EXPECT_THAT(r.error().text, HasSubstr(tc.says));
    // The guard is needed because every string contains the empty one: without it, a case with an
    // empty `never` would fail whatever the message says.
    if (!tc.never.empty()) EXPECT_THAT(r.error().text, Not(HasSubstr(tc.never)));
    EXPECT_THAT(r.error().text, Not(HasSubstr("\n")));
  }
  // The help shows what a flag takes, not how the parser checks it.
  for (const auto& args : {std::vector<std::string>{"--help"}, {"generate", "--help"}}) {
    // Help is delivered as an error result, so .error() is valid here without a check. The text is
    // moved into a string of its own before the temporary result goes away.
    const std::string help = Parse(args).error().text;
    EXPECT_THAT(help, Not(HasSubstr("INT:INT")));
    EXPECT_THAT(help, Not(HasSubstr("=image")));
    // " +" stands for one or more blanks, so the columns of the help can be realigned without
    // breaking the test, while the placeholder must stay a plain N.
    EXPECT_THAT(help, ::testing::ContainsRegex("--port +N "));
  }
  const std::string help = Parse({"generate", "--help"}).error().text;
  // The parentheses are escaped because they would otherwise form a group in the regular
  // expression and not match the ones in the help.
  EXPECT_THAT(help, ::testing::ContainsRegex("--image-key +KEY +Replicate input member that receives --image "
                                             "\\(default: image\\)"));
  EXPECT_THAT(help, ::testing::ContainsRegex("--repeat +N +run the job"));
}

// Asking for help leaves nothing to run, so it takes the error path, but with status kExitOk. This
// covers the top level and two commands; the test of "help COMMAND" further down goes through all
// seven.
TEST_F(ClientOptionsTest, HelpIsStatus0ForEveryCommand) {
  // The first element is written with its type because the type of a braced list is deduced from
  // it; the bare braces after it are then converted to the same type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"generate", "--help"}, {"demo", "--help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitOk);
    EXPECT_THAT(r.error().text, HasSubstr("Usage"));
  }
  EXPECT_THAT(Parse({"generate", "--help"}).error().text, HasSubstr("--prompt"));
}

// Words far from every name get no guess.
TEST_F(ClientOptionsTest, NoGuessForAWordFarFromEveryName) {
  // One far-off word in each place where a guess can be made: an option of a command, the command
  // itself and an option before the command.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"generate", "gemini", "--colour"}, {"launch"}, {"--x", "ping"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, Not(HasSubstr("did you mean")));
  }
}

// "help" and "help COMMAND" print what --help prints (status 0), and every command's help lists
// the options all commands take.
TEST_F(ClientOptionsTest, HelpCommandAndGlobalOptionsInEveryCommandsHelp) {
  // Like --help, the "help" command ends in an error result with status kExitOk, not in options
  // for a command to run.
  auto top = Parse({"help"});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().status, kExitOk);
  // CLI11 lists an option's exclusions in no fixed order.
  const std::regex excludes("Excludes:( --?[a-z-]+)+");
  // The exclusion lists are cut from both texts before they are compared. "Excludes: --json
  // --plain" disappears whole, whatever the order of its names, and everything left must be
  // identical.
  EXPECT_EQ(std::regex_replace(top.error().text, excludes, ""),
            std::regex_replace(Parse({"--help"}).error().text, excludes, ""));
  // The same seven commands that the message "a command is required" lists. A new command has to
  // be added here for its help to be checked.
  for (const char* command : {"generate", "run", "ping", "health", "demo", "completion", "help"}) {
    SCOPED_TRACE(command);
    auto viaHelp = Parse({"help", command});
    auto viaFlag = Parse({command, "--help"});
    ASSERT_FALSE(viaHelp.has_value());
    ASSERT_FALSE(viaFlag.has_value());
    EXPECT_EQ(viaHelp.error().status, kExitOk);
    EXPECT_EQ(viaFlag.error().status, kExitOk);
    EXPECT_EQ(std::regex_replace(viaHelp.error().text, excludes, ""),
              std::regex_replace(viaFlag.error().text, excludes, ""));
    EXPECT_THAT(viaHelp.error().text, HasSubstr(std::string("Usage: orvane-client ") + command));
    // Pointers avoid copying the two long texts; both results live until the end of this round of
    // the outer loop. Each text is checked by itself, as the comparison above does not stop the
    // test when it fails.
    for (const auto* text : {&viaHelp.error().text, &viaFlag.error().text}) {
      EXPECT_THAT(*text, HasSubstr("Global options (before or after the command)"));
      EXPECT_THAT(*text, ::testing::ContainsRegex("--port +N "));
      EXPECT_THAT(*text, HasSubstr("--prefs-path"));
      EXPECT_THAT(*text, HasSubstr("--json"));
    }
  }
  // The global options must not push out a command's own: --prompt belongs to generate and --keep
  // to demo.
  EXPECT_THAT(Parse({"help", "generate"}).error().text, HasSubstr("--prompt"));
  EXPECT_THAT(Parse({"help", "demo"}).error().text, HasSubstr("--keep"));
}

// --version, with or without a command, prints the version, the commit and the build type (status 0,
// standard output).
TEST_F(ClientOptionsTest, VersionWithOrWithoutACommand) {
  // Built from the same constants as the program, so the test holds for any version, commit and
  // build type. There is no "orvane-client: " prefix here, which marks mistakes only.
  const std::string want = "orvane-client " + std::string(sidecar::kVersion) + "\ncommit " +
                           std::string(sidecar::kCommit) + "\nbuild type " + std::string(sidecar::kBuildType) + "\n";
  // Two of these would be mistakes without --version: "--port 5" names no command and "generate"
  // names no provider. The version request therefore has to win over the checks for required
  // arguments.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"ping", "--version"}, {"--port", "5", "--version"}, {"--version", "generate"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitOk);
    EXPECT_EQ(r.error().text, want);
  }
}

// The global options stand before the command in the first call and after it in the second; both
// places have to fill the same fields.
TEST_F(ClientOptionsTest, GlobalOptionsAndCommands) {
  auto r = Parse({"--port", "4242", "--json", "ping"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->port, 4242);
  EXPECT_EQ(r->output, Output::Json);
  EXPECT_EQ(r->command, Command::Ping);

  r = Parse({"health", "--sidecar", "/opt/sc", "--prefs-path", "/p/preferences.json", "--plain"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->command, Command::Health);
  EXPECT_EQ(r->sidecarPath, "/opt/sc");
  EXPECT_EQ(r->prefsPath, "/p/preferences.json");
  EXPECT_EQ(r->output, Output::Plain);
}

// The params each provider reads, from the flags a user types.
TEST_F(ClientOptionsTest, FlagsBuildTheParamsEachProviderReads) {
  // Only the name of this file matters to the test: its content never shows up in the expected
  // params.
  const std::string pic = dir.Write("in.png", "png").string();
  struct Case {
    std::vector<std::string> args;
    // The params as JSON text. Some rules seen in the cases: isOfficialModel is true until
    // --model-version is given; a resolution becomes "4k" for freepik but "4K" for gemini, however
    // it was typed; and a member already given in --input, such as "img", is not replaced by the
    // picture. The R"j( form is needed where the text itself contains )" after "(Gemini".
    std::string params;
    // Whether the job must carry a picture file. It is true even where the params hold just a
    // placeholder for the picture or do not mention it.
    bool image = false;
  } cases[] = {
      {{"replicate", "--model", "o/m", "--prompt", "a cat", "--ratio", "16:9"},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"prompt":"a cat","aspect_ratio":"16:9"}})"},
      {{"replicate", "--model", "o/m", "--model-version", "v1", "--input", R"({"steps":4})"},
       R"({"modelId":"o/m","version":"v1","isOfficialModel":false,"input":{"steps":4}})"},
      {{"replicate", "--model", "o/m", "--image", pic},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"image":"data:image/jpeg;base64,__QV_IMAGE_B64__"}})",
       true},
      {{"replicate", "--model", "o/m", "--image", pic, "--image-key", "img", "--input", R"({"img":"keep"})"},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"img":"keep"}})",
       true},
      {{"freepik", "--prompt", "a cat", "--ratio", "16:9", "--resolution", "4K"},
       R"({"prompt":"a cat","aspectRatio":"16:9","resolution":"4k","mode":"mystic"})"},
      {{"gemini", "--image", pic, "--resolution", "4k"}, R"({"resolution":"4K"})", true},
      {{"freepik", "--image", pic, "--scale", "4x", "--set", "creativity=3", "--set", "engine=magnific_illusio"},
       R"({"scale":"4x","creativity":3,"engine":"magnific_illusio"})",
       true},
      {{"gemini", "--image", pic, "--mode", "text"}, R"({"mode":"text"})", true},
      {{"gemini", "--image", pic, "--prompt", "night", "--model", "Nano Banana 2 (Gemini)", "--set", "seed=7"},
       R"j({"prompt":"night","model":"Nano Banana 2 (Gemini)","seed":7})j",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args{"generate"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = Parse(args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // Without --repeat one command line makes exactly one job; the lines below index it, so a
    // wrong count has to stop the test here.
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].provider, tc.args[0]);
    // Boost.JSON compares objects without regard to the order of their members, so only names and
    // values count. Types count as well: "--set creativity=3" must give the number 3, not the
    // string "3".
    EXPECT_EQ(json::value(r->jobs[0].params), json::parse(tc.params)) << json::serialize(r->jobs[0].params);
    EXPECT_EQ(r->jobs[0].imageFile.has_value(), tc.image);
    // The user's file is never named in the params: each job hands over a copy of its own.
    EXPECT_FALSE(r->jobs[0].params.contains("imagePath"));
  }
}

// The params file or standard input gives the base, and the flags are laid over it: a member named
// by both takes the flag's value, the others stay.
TEST_F(ClientOptionsTest, ParamsFromAFileOrStdinUnderTheFlags) {
  const auto file = dir.Write("p.json", R"({"prompt":"from file","seed":1,"imageData":"SU1H"})");
  // "prompt" is in both the file and the flags, "seed" only in the file, so one result shows the
  // replacement and the keeping.
  auto r = Parse({"generate", "gemini", "--params", file.string(), "--prompt", "from flag", "--repeat", "3"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->jobs.size(), 3u);
  // The last of the three jobs is the one compared, to show that a repeated job carries the full
  // merged params and not just the first one.
  EXPECT_EQ(json::value(r->jobs[2].params), json::parse(R"({"prompt":"from flag","seed":1,"imageData":"SU1H"})"));

  // "-" reads the params from the stream given as standard input. They name a model without a
  // version, so isOfficialModel is added as true although neither the input nor a flag mentions
  // it.
  r = Parse({"generate", "replicate", "--params", "-"}, R"({"modelId":"o/m","input":{"x":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::value(r->jobs[0].params), json::parse(R"({"modelId":"o/m","input":{"x":1},"isOfficialModel":true})"));
}

// A picture named by "imagePath" in the params or with --set is the user's file as much as one given
// with --image: the job carries it as a file to copy, never as a path the sidecar would delete.
TEST_F(ClientOptionsTest, AnImagePathOfTheParamsIsHandedOverAsACopy) {
  const std::string pic = dir.Write("mine.png", "png").string();
  const std::string other = dir.Write("other.png", "png").string();
  // The picture is named next to an ordinary member: "scale" has to stay in the params while
  // "imagePath" is taken out of them.
  const auto params = dir.Write("p.json", R"({"scale":"4x","imagePath":")" + pic + R"("})");
  struct Case {
    std::vector<std::string> args;
    // The file the job must carry, or empty for none. When --image and imagePath are both given,
    // the path from --image is expected here and the other one is dropped from the params as well.
    std::string imageFile;
    std::string params;
  } cases[] = {
      {{"freepik", "--params", params.string()}, pic, R"({"scale":"4x"})"},
      {{"freepik", "--set", "imagePath=" + pic}, pic, R"({})"},  // a picture: no Mystic default
      {{"gemini", "--set", "imagePath=\"" + pic + "\"", "--mode", "text"}, pic, R"({"mode":"text"})"},
      {{"freepik", "--params", params.string(), "--image", other}, other, R"({"scale":"4x"})"},  // --image wins
      {{"freepik", "--image", other, "--set", "imagePath=" + pic}, other, R"({})"},
      {{"gemini", "--set", "imagePath=", "--set", "imageData=SU1H"},
       "",
       R"({"imagePath":"","imageData":"SU1H"})"},  // names nothing: left as it is
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args{"generate"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = Parse(args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // A job without a file reads as "", which lets one comparison serve both kinds of case.
    EXPECT_EQ(r->jobs[0].imageFile.value_or(""), tc.imageFile);
    EXPECT_EQ(json::value(r->jobs[0].params), json::parse(tc.params)) << json::serialize(r->jobs[0].params);
  }

  // A relative path is the client's, made absolute for a sidecar that may run elsewhere.
  const auto cwd = std::filesystem::current_path();
  // The working directory is changed for the one call that resolves "mine.png".
  std::filesystem::current_path(dir.str());
  auto relative = Parse({"generate", "gemini", "--set", "imagePath=mine.png"});
  // Put back before the result is checked, so that a failing assertion, which leaves the test at
  // once, cannot leave later tests in this folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().text;
  EXPECT_EQ(relative->jobs[0].imageFile.value_or(""), pic);

  // Nothing creates gone.png: a missing picture is already refused while the command line is
  // parsed, and the message names the member it came from, as no --image flag was typed.
  auto missing = Parse({"generate", "gemini", "--set", "imagePath=" + (dir / "gone.png").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, kExitUsage);
  EXPECT_THAT(missing.error().text, HasSubstr("imagePath: " + (dir / "gone.png").string() + ": no such file"));
}

// "#" after a blank, outside quotes, begins a comment, as in a shell; elsewhere it is text.
TEST_F(ClientOptionsTest, RunFileLinesEndAtAComment) {
  // Each line is a complete freepik job, and the prompt that comes out shows where the line was
  // cut. In "a#b" the sign follows a letter and stays; in "x # at night" it follows a blank and
  // ends the line.
  struct Case {
    std::string line;
    std::string prompt;
  } cases[] = {
      {"freepik --prompt x # at night", "x"},
      {"freepik --prompt x\t#tabbed", "x"},
      {"freepik --prompt \"a # b\" # c", "a # b"},
      {"freepik --prompt 'a #b'", "a #b"},
      {"freepik --prompt a#b", "a#b"},
      {"freepik --prompt x #'unclosed \"quote", "x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto r = Parse({"run", "-"}, tc.line + "\n");
    // This also covers the last case: its open quotes come after the "#", so they belong to the
    // comment and must not be reported as unterminated.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].params.at("prompt").as_string(), tc.prompt);
  }
}

TEST_F(ClientOptionsTest, RunFileHoldsOneJobPerLine) {
  const std::string lines =
      "# side by side\n\n"
      "gemini --mode text --set imageData=SU1H\n"
      "  freepik --prompt \"a quiet harbour\" --repeat 2\n"
      "generate replicate --model o/m --prompt 'it''s \"late\"' --set note=a\\ b\t--input \"{\\\"n\\\":1}\"\n";
  const auto file = dir.Write("jobs.run", lines);
  // The same text is read once from the file and once through "-", and both have to give the same
  // jobs.
  for (const auto& [path, stdinText] : {std::pair{file.string(), std::string()}, std::pair{std::string("-"), lines}}) {
    SCOPED_TRACE(path);
    auto r = Parse({"run", path}, stdinText);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->command, Command::Run);
    // Three job lines, but the freepik one repeats twice: 1 + 2 + 1 = 4.
    ASSERT_EQ(r->jobs.size(), 4u);
    EXPECT_EQ(r->jobs[0].provider, "gemini");
    EXPECT_EQ(json::value(r->jobs[1].params), json::parse(R"({"prompt":"a quiet harbour","mode":"mystic"})"));
    // The second copy of the repeated job. Copies stand next to each other, which puts the
    // replicate job of the last line at index 3.
    EXPECT_EQ(r->jobs[2].provider, "freepik");
    EXPECT_EQ(r->jobs[3].provider, "replicate");
    // For replicate, --prompt and --input end up together inside "input", while a member given
    // with --set goes to the top level, beside "modelId".
    EXPECT_EQ(
        json::value(r->jobs[3].params),
        json::parse(R"({"modelId":"o/m","isOfficialModel":true,"input":{"n":1,"prompt":"its \"late\""},"note":"a b"})"))
        << json::serialize(r->jobs[3].params);
  }
}

}  // namespace
}  // namespace orvane::client
