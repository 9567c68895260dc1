// Strict, typed reading of YAML documents for the loaders of configuration and policy files.
//
// This header pulls in yaml-cpp: include it only from the .cpp files that load files, never
// from a header that the rest of the system includes.
//
// Rules shared by every reader:
//  - an absent key, or a key whose value is null ("key:", "~", "null"), leaves the target as it
//    is, so the caller's defaults stay; unknown keys are ignored;
//  - a value of the wrong YAML type is an error naming the dotted key path and, when known,
//    the position: `llm.tool_use.max_iterations: expected integer, got "x" (line 7, column 21)`;
//  - a text accepts any scalar (numbers and booleans keep their written form);
//  - booleans, integers and reals must be plain (unquoted) scalars of that type: true/false
//    (also True/TRUE/yes/no/on/off/y/n), 12, -3, 0x1f, 0o17, 1_000, 1.5, 1e3, .inf;
//  - durations must be texts with units ("30s", "1h30m"); a bare number, 0 included, fails;
//  - a key written twice in one mapping is an error;
//  - merge keys ("<<: *defaults", "<<: [*a, *b]") bring in the entries of other mappings
//    without overriding keys written beside them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/signal.h"

namespace core::yaml {

// Parses the first document of text. An empty text gives a null node. Syntax errors read
// "yaml: <problem> (line L, column C)".
Result<YAML::Node> Parse(std::string_view text);

// Converters of one value; `path` names the value in error texts. Null reads as the zero value.
Result<std::string> AsText(const YAML::Node& n, std::string_view path);
Result<bool> AsBool(const YAML::Node& n, std::string_view path);
Result<int64_t> AsInt(const YAML::Node& n, std::string_view path);
Result<double> AsReal(const YAML::Node& n, std::string_view path);
Result<Duration> AsDuration(const YAML::Node& n, std::string_view path);
Result<std::vector<std::string>> AsTextList(const YAML::Node& n, std::string_view path);
Result<std::map<std::string, std::string>> AsTextMap(const YAML::Node& n, std::string_view path);

// One decoding pass over a document. The first error is kept; every read after it does
// nothing, so a loader can read all its keys and check the outcome once.
class Decoder {
 public:
  bool Ok() const { return !error_.has_value(); }
  void Fail(Error e);
  // The first error, or success.
  Status Finish() const;

 private:
  std::optional<Error> error_;
};

// A mapping being read. A reader over a null or absent node reads nothing; over a node that is
// not a mapping it records an error at construction.
class Map {
 public:
  // path: the dotted path of the node ("" for the document itself).
  Map(Decoder& d, YAML::Node node, std::string path);
  Map(const Map&) = default;
  // yaml-cpp's Node assignment writes through to the document; never assign readers.
  Map& operator=(const Map&) = delete;

  const std::string& Path() const { return path_; }
  // The key is there with a non-null value.
  bool Has(std::string_view key) const;
  // The dotted path of a key of this mapping.
  std::string KeyPath(std::string_view key) const;

  void Text(std::string_view key, std::string& out) const;
  void Bool(std::string_view key, bool& out) const;
  // nullopt stays nullopt when the key is absent or null.
  void OptBool(std::string_view key, std::optional<bool>& out) const;
  void Int(std::string_view key, int& out) const;
  void Int64(std::string_view key, int64_t& out) const;
  void Real(std::string_view key, double& out) const;
  void Dur(std::string_view key, Duration& out) const;
  void TextList(std::string_view key, std::vector<std::string>& out) const;
  void TextMap(std::string_view key, std::map<std::string, std::string>& out) const;

  // The value of key as a mapping reader (reads nothing when absent or null).
  Map Child(std::string_view key) const;
  // Each element of a sequence under key, as a mapping reader with path "key[i]".
  void Records(std::string_view key, const std::function<void(const Map&)>& each) const;
  // Each entry of a mapping under key (name -> mapping), with path "key.name".
  void Entries(std::string_view key,
               const std::function<void(const std::string& name, const Map&)>& each) const;

 private:
  YAML::Node find(std::string_view key) const;
  template <class T, class F>
  void read(std::string_view key, T& out, F convert) const;

  Decoder* d_;
  YAML::Node node_;
  std::string path_;
  // The entries with merge keys resolved; empty for a null node or after an error.
  std::vector<std::pair<YAML::Node, YAML::Node>> pairs_;
};

}  // namespace core::yaml
