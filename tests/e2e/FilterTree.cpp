/*
 * Lays out an install tree around the built filter, starts the web host on it and gives tests the
 * workers' call log. Start() first has LayOut() copy the libraries and write the two settings
 * files, then sets the environment and starts the host. One table, Workers(), feeds the copying,
 * the settings text and WorkerLibrary(), so a worker's path and ID agree in all three. started_
 * tells Stop() whether there is a host to take down, and callLog_ is set by LayOut() before the
 * workers can be told of it.
 */
#include "tests/e2e/FilterTree.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>
#include <utility>

#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace quodeck::test::e2e {

namespace fs = std::filesystem;

namespace {

namespace sample = quodeck::test::sample;

// The value goes between the quotes as it stands, without escaping, so a caller must pass text
// that is valid inside an XML attribute.
std::string Item(const char* element, int id, const std::string& value) {
  return std::string("<") + element + " ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

// One row per worker: WorkerElement() turns it into settings text, and LayOut() uses its id to
// choose the built library to copy to `library`.
struct WorkerEntry {
  unsigned id;
  const char* name;
  std::string library;  // below the tree's root
  int order;
  const char* pools;  // item 6; empty: every pool
  bool takesProxied;  // item 7 = 0
};

// Gives the items first and the subscriptions after them. The name is written twice, as item 4 and
// as the element's DESCR.
std::string WorkerElement(const WorkerEntry& w) {
  std::string items = Item("ITEM", 1, w.library) + Item("ITEM", 2, "1") + Item("ITEM", 3, std::to_string(w.order)) +
                      Item("ITEM", 4, w.name);
  // A worker without a pool list gets no item 6 at all, rather than one with an empty value;
  // "EcpPool" gives one with that value.
  if (*w.pools != '\0') items += Item("ITEM", 6, w.pools);
  if (w.takesProxied) items += Item("ITEM", 7, "0");
  const std::string rules =
      "<SUBSCRIBTIONS>"
      "<SUBSCRIBE FOLDER=\"/owa\" FOLDERONLY=\"1\" Type=\"1\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\"/>"
      "<SUBSCRIBE FOLDER=\"" +
      std::string(kFolder) +
      "\" FOLDERONLY=\"1\" Type=\"1\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\"/>";
  // The probe page's rule goes to the probe workers only: the example worker adds its own script
  // to any page whose OwaPage names its record's PAGE, and the page tables count the probes' edits.
  const std::string probePage = w.id == kWorkerExample ? std::string() :
      // Every attribute of the element, in the settings file's order: the reader keeps those of
      // a partial element only up to the first one missing.
      "<SUBSCRIBE FOLDER=\"" +
      std::string(kProbeFolder) +
      "\" FOLDERONLY=\"1\" Type=\"1\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\">"
      "<SEACHINFO Type=\"1\" PARAM=\"" +
      std::string(kPageQueryParameter) + "=1\" SUBFOLDER=\"\" EXTENSIONS=\"\" PAGE=\"" + kSubscribedPage +
      "\" SUBPAGE=\"" + kSubscribedSubPage +
      "\" CONTENTTYPES=\"\"/></SUBSCRIBE>";
  const std::string subscriptions = rules + probePage + "</SUBSCRIBTIONS>";
  return "<SERVICEWORKER ID=\"" + std::to_string(w.id) + "\" DESCR=\"" + w.name + "\">" + items + subscriptions +
         "</SERVICEWORKER>";
}

// The rows stand in the settings file's order, which differs from their order numbers: the probes
// Five, MinusOne, Three have 5, -1, 3, so calls by number run MinusOne, Three, Five. Sorting the
// rows would hide that difference. The vector is built once, and references to it stay good until
// the process ends.
const std::vector<WorkerEntry>& Workers() {
  static const std::vector<WorkerEntry> workers = {
      {kWorkerFive, "Five", "Workers/Five/QdProbeWorker.so", 5, "", true},
      {kWorkerMinusOne, "MinusOne", "Workers/MinusOne/QdProbeWorker.so", -1, "", false},
      {kWorkerThree, "Three", "Workers/Three/QdProbeWorker.so", 3, "", false},
      {4, "NoTerminate", "Workers/NoTerminate/QdTestWorkerNoTerminate.so", 0, "", false},
      {kWorkerOtherPool, "OtherPool", "Workers/OtherPool/QdProbeWorker.so", 1, "EcpPool", false},
      {kWorkerExample, "Example", "Workers/Example/SampleWorker.so", 7, "", false},
  };
  return workers;
}

}  // namespace

FilterTree::FilterTree(std::string moreSettings) : moreSettings_(std::move(moreSettings)) {}

// Harmless for a tree that never started or is already stopped, as Stop() checks started_.
FilterTree::~FilterTree() { Stop(); }

// Returns false so that a step can end with `return Fail(...)`. A reason set here takes precedence
// over the one of views_ in Error().
bool FilterTree::Fail(const std::string& reason) {
  error_ = reason;
  return false;
}

// An ID that is not in the table gives an empty path. Whether the file exists is not checked.
fs::path FilterTree::WorkerLibrary(unsigned id) {
  for (const WorkerEntry& w : Workers()) {
    if (w.id == id) return views_.Tree().Root() / w.library;
  }
  return {};
}

bool FilterTree::LayOut() {
  InstallTree& tree = views_.Tree();
  std::error_code ec;
  // With the error_code overload a failed copy becomes the reason in Error() instead of an
  // exception.
  fs::copy_file(QD_TERVALIS_LIBRARY, tree.TervalisBin() / "Tervalis.so", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("the filter library cannot be placed: " + ec.message());
  for (const WorkerEntry& w : Workers()) {
    const fs::path target = tree.Root() / w.library;
    // Four workers are copies of the same probe library. Each copy is a file of its own, so the
    // loader maps it as a separate library with its own globals; one shared path would give them a
    // single state.
    const fs::path built = w.id == 4                ? fs::path(QD_TEST_WORKER_DIR) / "QdTestWorkerNoTerminate.so"
                           : w.id == kWorkerExample ? fs::path(QD_SAMPLE_WORKER_LIBRARY)
                                                    : fs::path(QD_PROBE_WORKER_LIBRARY);
    // The result needs no check of its own: the copy below overwrites `ec`, and it fails in turn
    // when the folder is not there.
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(built, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("the worker " + std::string(w.name) + " cannot be placed: " + ec.message());
  }
  tree.WriteFile("Workers/Example/SampleWorker.so.conf",
                 std::string("name=Example\nanswerPath=") + kExampleAnswerPath + "\npropertyId=1\n");

  std::string workers;
  for (const WorkerEntry& w : Workers()) workers += WorkerElement(w);
  std::string trace;
  // Without the variable `trace` stays empty and the settings get none of the four trace items.
  if (const char* folder = std::getenv("QD_FILTER_TRACE_FOLDER")) {
    trace = Item("ITEM", 12, "2") + Item("ITEM", 14, "1") + Item("ITEM", 23, "filter.log") + Item("ITEM", 39, folder);
  }
  tree.WriteFile("Tervalis/Settings/TervalisSettings.xml",
                 "<SETTINGS><TERVALISSETTINGS>" + Item("ITEM", 85, "1") + trace + moreSettings_ +
                     "</TERVALISSETTINGS><SERVICEWORKERS>" + workers + "</SERVICEWORKERS></SETTINGS>");
  tree.WriteFile("Tervalis/Settings/ZBCriteria.xml",
                 "<SETTINGS><GENERALSETTINGS>" + Item("ITEM", 48, sample::kBob.sid) +
                     "</GENERALSETTINGS><CRITERIA ID=\"" + std::to_string(kForwardedCriterion) +
                     "\" VALUE=\"front-end clients\">" + Item("CRITERION", 1, "10.9.9.1;10.9.9.9") +
                     "</CRITERIA><CRITERIA ID=\"" + std::to_string(kEditorsCriterion) + "\" VALUE=\"editors\">" +
                     Item("CRITERION", 10, sample::kEditors.sid) + Item("CRITERION", 12, "1") +
                     "</CRITERIA></SETTINGS>");
  // Only the path is fixed here; nothing is created, so WorkerCalls() gives an empty list until a
  // worker has written.
  callLog_ = tree.Var() / "probe-workers.log";
  return true;
}

// The order matters: the files must be in place before the host loads the filter, and both
// variables must be set before it too, because the filter is loaded into this very process and
// shares its environment.
bool FilterTree::Start() {
  if (!LayOut()) return false;
  ViewsTreeOptions options;
  options.filters = {views_.Tree().TervalisBin() / "Tervalis.so"};
  options.serverAddress = kFilterServerAddress;
  options.moreExtensions = "<extension folder='" + std::string(kProbeFolder) + "' path='" QD_TEST_EXTENSION "'/>";
  // Both criteria lead to settings set 2, so a view gets the same set whichever of the two it
  // meets.
  options.linkCriteria = SettingsBuilder().Link(kEditorsCriterion, 2).Link(kForwardedCriterion, 2).LinksText();
  ::setenv("APP_POOL_ID", kFilterPool, 1);
  ::setenv("QD_PROBE_WORKER_LOG", callLog_.c_str(), 1);
  bool started = false;
  {
    // The sink records only while this block lasts, so its records are copied to startEvents_
    // before the closing brace ends it.
    platform::eventlog::ScopedRecordingSink events;
    started = views_.Start(options);
    for (const auto& record : events->Records()) {
      // An event without insertion strings still adds an entry, an empty one, so the list has as
      // many entries as there were events.
      startEvents_.push_back(record.strings.empty() ? std::string() : record.strings[0]);
    }
  }
  // The filter stays loaded until the process ends, as in a web server's worker process: its
  // process-exit clean-up (the worker host, the settings) runs then, not when the host lets
  // the library go.
  if (started) ::dlopen((views_.Tree().TervalisBin() / "Tervalis.so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  started_ = started;
  return started;
}

void FilterTree::Stop() {
  if (!started_) return;
  // Cleared first, so a later call, such as the destructor's after an explicit Stop(), does
  // nothing.
  started_ = false;
  // The host goes down before the variables are removed, so code that runs during the shutdown
  // still finds them.
  views_.Stop();
  ::unsetenv("QD_PROBE_WORKER_LOG");
  ::unsetenv("APP_POOL_ID");
}

// Reads the file afresh on each call; a log that does not exist gives an empty list, not an error.
std::vector<std::string> FilterTree::WorkerCalls() const {
  std::vector<std::string> lines;
  std::ifstream in(callLog_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Deletes the file rather than emptying it. A log that is already gone is no failure, and other
// errors are ignored as well.
void FilterTree::ClearWorkerCalls() const {
  std::error_code ec;
  fs::remove(callLog_, ec);
}

}  // namespace quodeck::test::e2e
