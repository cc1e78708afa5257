// The extension's settings file (SWSettings.xml) and its link criteria file
// (LinkCriteriaSettings.xml) written from values, for tests that need settings of their own:
//
//   SettingsBuilder settings;                        // general item 1 names "engine.ini"
//   settings.General(17, tempFolder);
//   settings.Set(2, "Second").Item(7, "X-Second").BannedExtensions("exe;bat");
//   settings.Set(2).Engine(5, "Word").Extensions("doc;docx;").Option(3, "30");
//   settings.Link(1, 2);                             // criterion 1 uses set 2
//   WriteSingletonTree(tree, settings.Text());
//
// Elements come out in the order they were first named; an item, measure or option named twice
// comes out twice (the reader's "last wins" is the reader's business). Every element gets its
// DESCR ("d" unless given): the reader skips one without it. Values are escaped for XML.
// Settings that are deliberately malformed or odd, to test the reader, stay written by hand.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace quodeck::test {

class SettingsBuilder {
 public:
  // An engine of a settings set: <ENGINE ID DESCR> with <GENERAL> measures and <OPTIONS>.
  class EngineSettings {
   public:
    EngineSettings(int id, std::string descr) : id_(id), descr_(std::move(descr)) {}
    EngineSettings& Measure(int id, const std::string& value, const std::string& descr = "d");
    EngineSettings& Option(int id, const std::string& value, const std::string& descr = "d");
    // Measure 31: the class id of the engine's component.
    EngineSettings& ClassId(const std::string& classId) { return Measure(31, classId, "class"); }
    // Measure 32: the engine converts (true) or is left out (false).
    EngineSettings& Enabled(bool enabled) { return Measure(32, enabled ? "1" : "0", "enabled"); }
    // Measure 33: the file extensions the engine takes, each ended by ";" ("doc;docx;").
    EngineSettings& Extensions(const std::string& list) { return Measure(33, list, "extensions"); }

    int Id() const { return id_; }
    std::string Text() const;

   private:
    int id_;
    std::string descr_;
    std::vector<std::string> measures_;
    std::vector<std::string> options_;
  };

  // A settings set: <SETTING ID DESCR> with its <ENGINES> and <ITEMS>.
  class SetSettings {
   public:
    SetSettings(int id, std::string descr) : id_(id), descr_(std::move(descr)) {}
    SetSettings& Item(int id, const std::string& value, const std::string& descr = "d");
    // Item 42: the file extensions refused in this set ("exe;bat").
    SetSettings& BannedExtensions(const std::string& list) { return Item(42, list, "banned"); }
    // The set's engine `id`, added the first time it is named.
    EngineSettings& Engine(int id, const std::string& descr = "d");
    // A field of the document summary: <SUMMARY><INFO ID DESCR VALUE ON>.
    SetSettings& SummaryInfo(int id, const std::string& value, bool on, const std::string& descr = "d");

    int Id() const { return id_; }
    std::string Text() const;

   private:
    int id_;
    std::string descr_;
    std::deque<EngineSettings> engines_;  // a deque: references handed out stay valid
    std::vector<std::string> items_;
    std::vector<std::string> summary_;
  };

  // Starts with general item 1, the engine INI file "engine.ini" (as the fixture trees hold it).
  SettingsBuilder();

  // A general setting: <GENERALSETTINGS><ITEM ID VALUE DESCR>.
  SettingsBuilder& General(int id, const std::string& value, const std::string& descr = "d");
  // A file type of the high-speed list (<HIGHSPEED>, or <DEFAULTHIGHSPEED> when `fallback`):
  // <APP NAME Extension ACTION>, `extensions` separated by ";".
  SettingsBuilder& HighSpeed(const std::string& name, const std::string& extensions, int action,
                             bool fallback = false);
  // Settings set `id`, added the first time it is named.
  SetSettings& Set(int id, const std::string& descr = "d");
  // A link of the link criteria file: criterion `criterion` of service worker `worker` (3: this
  // product's) uses settings set `set`.
  SettingsBuilder& Link(int criterion, int set, int worker = 3);

  // The settings file's text.
  std::string Text() const;
  // The link criteria file's text: the links in the order given, grouped by worker.
  std::string LinksText() const;
  bool HasLinks() const { return !links_.empty(); }

 private:
  std::vector<std::string> general_;
  std::vector<std::string> highSpeed_;
  std::vector<std::string> defaultHighSpeed_;
  std::deque<SetSettings> sets_;  // a deque: references handed out stay valid
  std::vector<std::pair<int, std::vector<std::pair<int, int>>>> links_;  // worker: (criterion, set)
};

}  // namespace quodeck::test
