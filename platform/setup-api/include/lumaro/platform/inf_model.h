// The little of an INF file the sandbox's driver lists and driver store read: the [Version]
// section's Class, ClassGuid and CatalogFile (also decorated, CatalogFile.NTamd64), the models
// named by [Manufacturer] (a model line: description = install section, hardware id, ...) and
// each install section's service (AddService in "{section}.Services"). UTF-8, or UTF-16LE after
// an FF FE mark; ";" starts a comment; %strings% are kept as written. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::platform::setup_api {

struct InfDriver {
  std::string description;
  std::string section;
  std::vector<std::string> ids;
  std::string service;
  bool operator==(const InfDriver&) const = default;
};

struct InfModel {
  std::string class_name;
  std::string class_guid;  // as written, braces included
  std::string catalog;     // empty: no CatalogFile
  std::vector<InfDriver> drivers;
  bool operator==(const InfModel&) const = default;
};

InfModel parse_inf(std::string_view bytes);
std::optional<InfModel> read_inf(const std::string& local_path);

}  // namespace lumaro::platform::setup_api
