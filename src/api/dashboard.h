// The dashboard's static files (src/api/dashboard), compiled into the program.
#pragma once

#include <string>
#include <vector>

namespace api {

struct DashboardFile {
  std::string name;  // file name: index.html, app.js, style.css
  std::string content;
};

const std::vector<DashboardFile>& DashboardFiles();

}  // namespace api
