// The settings table is the one source of the file's keys, the flags and
// the option list of --help; the manual page is written by hand, so it is
// checked against the table here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Help.h"
#include "Settings.h"

using namespace popfetch;

namespace {

// A file that can't be opened gives an empty string, which the caller has to check for before it
// searches the text.
std::string Manual() {
  std::ifstream in(POPFETCH_MANUAL);
  std::stringstream ss;
  ss << in.rdbuf();
  // roff writes a minus as "\-".
  std::string text = ss.str(), out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops just the backslash; the minus is copied on the next round. "\-\-tls" becomes "--tls",
    // and a backslash before anything else stays.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

TEST(SettingsTable, EveryEntryIsInTheHelpAndTheManual) {
  const std::string help = HelpText(), manual = Manual();
  ASSERT_FALSE(manual.empty()) << POPFETCH_MANUAL;
  for (const SettingDef& d : SettingsTable()) {
    for (const FlagDef& f : d.flags) {
      // The space in front makes the flag start a word in the help text.
      EXPECT_NE(help.find(std::string(" ") + f.name), std::string::npos) << f.name;
      EXPECT_NE(manual.find(f.name), std::string::npos) << f.name << " is not in the manual page";
    }
    // An entry may have no key; then only its flags are looked up.
    if (d.key) {
      EXPECT_NE(manual.find(d.key), std::string::npos) << d.key << " is not in the manual page";
      EXPECT_TRUE(IsKnownKey(d.key)) << d.key;
    }
  }
}

TEST(SettingsTable, EveryFlagSetsItsKey) {
  for (const SettingDef& d : SettingsTable()) {
    if (!d.key) continue;
    for (const FlagDef& f : d.flags) {
      // A flag with an argName gets "v" as its value, whatever the setting, so the parser has to
      // store values without judging them. A flag without one must store its fixedValue.
      std::vector<std::string> args{f.name};
      if (f.argName) args.push_back("v");
      CommandLine cl = ParseCommandLine(args);
      // Stops here if the key is missing, since at() below would throw without naming the flag.
      ASSERT_EQ(cl.overrides.count(d.key), 1u) << f.name;
      EXPECT_EQ(cl.overrides.at(d.key).value, f.argName ? "v" : f.fixedValue) << f.name;
      EXPECT_EQ(cl.overrides.at(d.key).origin, f.name);
      if (f.shortName) {
        // The short form is parsed alone, with no value after it, and must store what the long one
        // did.
        CommandLine s = ParseCommandLine({std::string("-") + f.shortName});
        EXPECT_EQ(s.overrides.at(d.key).value, cl.overrides.at(d.key).value) << f.shortName;
      }
    }
  }
}

// Repeating a value is fine: "-d" and "--delete" both store "yes". "-k" with "-d" asks for two
// values of one setting and must throw.
TEST(SettingsTable, SwitchesOfOneSettingContradictOnlyWithDifferentValues) {
  EXPECT_EQ(ParseCommandLine({"-d", "--delete"}).overrides.at("delete").value, "yes");
  EXPECT_EQ(ParseCommandLine({"--tls", "--tls"}).overrides.at("tls").value, "implicit");
  for (auto args : std::vector<std::vector<std::string>>{{"--tls", "--no-tls"}, {"-k", "-d"}}) {
    try {
      ParseCommandLine(args);
      ADD_FAILURE() << args[0] << " " << args[1];
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("exclude each other"), std::string::npos) << e.what();
    }
  }
}
