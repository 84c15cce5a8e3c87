/*
 * Runs the dispatch tool as a separate process and prepares documents and a browser for it to work
 * on. A test gets the tool's exit code and both streams from run_tool, then hands that result to
 * target_record to pick one entry out of the JSON. The deck writers need an existing directory and
 * return the path of the finished file.
 */
#include "tool_fixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cuevane::tools::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> firefox_arguments(const std::string& profile, const std::string& deck) {
  // A quiet first run: no welcome, default-browser or privacy tabs taking the focus from the deck.
  std::ofstream(profile + "/user.js") << R"(
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("extensions.autoDisableScopes", 15);
user_pref("browser.translations.automaticallyPopup", false);
)";
  return {"firefox-esr", "--no-remote", "--new-instance", "--profile", profile, "file://" + deck};
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& unset) {
  TempDir dir;
  std::string command = "env";
  for (const std::string& variable : unset) command += " -u " + variable;
  command += " " CUEVANE_DISPATCH_TOOL;
  // Single quotes stop the shell from splitting or expanding an argument, so the argument itself
  // must not contain one.
  for (const std::string& arg : args) command += " '" + arg + "'";
  // With /dev/null as input the tool meets end of file at once instead of waiting on the test
  // runner's input.
  command += " >" + dir.path() + "/out 2>" + dir.path() + "/err </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  // A failed std::system call or a shell ended by a signal gives -1, which no normal exit can
  // produce.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(dir.path() + "/out");
  run.err = read_file(dir.path() + "/err");
  return run;
}

nlohmann::json target_record(const ToolRun& list, const std::string& id) {
  // Parsing without exceptions turns malformed output into a discarded value, which is not an
  // array and so also ends as null.
  nlohmann::json targets = nlohmann::json::parse(list.out, nullptr, false);
  if (!targets.is_array()) return {};
  for (const auto& target : targets) {
    if (target.value("id", "") == id) return target;
  }
  return {};
}

// profile_ is declared before process_, so the directory exists when user.js is written into it,
// and process_ is destroyed first.
FirefoxEsr::FirefoxEsr(const std::string& deck)
    : process_(firefox_arguments(profile_.path(), deck), profile_.path() + "/firefox.log") {}

std::string write_colour_deck(const std::string& directory) {
  const std::string path = directory + "/colours.fodp";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:page-layout style:name="wide"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout>
  <style:style style:name="red" style:family="drawing-page"><style:drawing-page-properties draw:fill="solid" draw:fill-color="#ff0000"/></style:style>
  <style:style style:name="green" style:family="drawing-page"><style:drawing-page-properties draw:fill="solid" draw:fill-color="#00ff00"/></style:style>
  <style:style style:name="blue" style:family="drawing-page"><style:drawing-page-properties draw:fill="solid" draw:fill-color="#0000ff"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="plain" style:page-layout-name="wide"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="one" draw:style-name="red" draw:master-page-name="plain"/>
  <draw:page draw:name="two" draw:style-name="green" draw:master-page-name="plain"/>
  <draw:page draw:name="three" draw:style-name="blue" draw:master-page-name="plain"/>
 </office:presentation></office:body>
</office:document>
)";
  return path;
}

std::string write_colour_pdf(const std::string& directory) {
  const std::string path = directory + "/colours.pdf";
  // The xref entries and startxref are byte offsets into this text, so an edit to the objects
  // means recomputing them. The header line takes 9 bytes, which puts object 1 at 9; that object
  // takes 49, which puts object 2 at 58. Each stream is 25 bytes long, as its Length says, and
  // each xref line needs its trailing space to stay 20 bytes.
  std::ofstream(path, std::ios::binary) << R"(%PDF-1.4
1 0 obj
<< /Type /Catalog /Pages 2 0 R >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R >>
endobj
4 0 obj
<< /Length 25 >>
stream
1 0 0 rg 0 0 400 300 re f
endstream
endobj
5 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 6 0 R >>
endobj
6 0 obj
<< /Length 25 >>
stream
0 1 0 rg 0 0 400 300 re f
endstream
endobj
7 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 8 0 R >>
endobj
8 0 obj
<< /Length 25 >>
stream
0 0 1 rg 0 0 400 300 re f
endstream
endobj
xref
0 9
0000000000 65535 f 
0000000009 00000 n 
0000000058 00000 n 
0000000127 00000 n 
0000000214 00000 n 
0000000289 00000 n 
0000000376 00000 n 
0000000451 00000 n 
0000000538 00000 n 
trailer
<< /Size 9 /Root 1 0 R >>
startxref
613
%%EOF
)";
  return path;
}

}  // namespace cuevane::tools::testing
