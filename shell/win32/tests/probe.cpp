// The other process of the single-instance, restart and installer tests.
//   probe instance <identifier> <log> [arguments...]  runs an app as one instance
//   probe installer <log> [parameters...]            notes its parameters and ends
//   probe tray-then-end <id>                          shows a tray icon, then ends
//                                                     the process as an update does,
//                                                     once the event <id> is set
// Each writes what it saw to <log>, one line at a time.

#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "shell/win32/backend.hpp"
#include "text.hpp"

namespace {

void note(const std::string& log, const std::string& line) {
  std::ofstream(std::filesystem::path(shell::win32::command_line().at(0)).parent_path() / log,
                std::ios::app | std::ios::binary)
      << line << "\n";
}

std::string joined(const std::vector<std::string>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += (i > from ? "|" : "") + args[i];
  return out;
}

int run_as(shell::Builder& builder, const std::string& identifier) {
  shell::AppContext context;
  context.product_name = "Probe";
  context.version = "1.0.0";
  context.identifier = identifier;
  auto built = builder.build(context);
  if (!built) return 101;
  return built->run([](shell::App&, shell::RunEvent&) {});
}

int tray_then_end(const std::string& id) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, shell::win32::widen(id).c_str());
  shell::Builder builder(shell::win32::make_backend({shell::win32::command_line(), nullptr}));
  builder.setup([id, go](shell::App& app) -> shell::Result<void> {
    shell::TrayDesc desc;
    desc.id = id;
    desc.tooltip = "Probe";
    auto icon = app.create_tray_icon(std::move(desc));
    if (!icon) return icon.error_value();
    return app.spawn("updater", [app, go] {
      WaitForSingleObject(go, 30000);
      app.end_process(0);
    });
  });
  return run_as(builder, id);
}

}  // namespace

int main() {
  const auto args = shell::win32::command_line();
  if (args.size() >= 3 && args[1] == "installer") {
    note(args[2], "installer " + joined(args, 3));
    return 0;
  }
  if (args.size() == 3 && args[1] == "tray-then-end") return tray_then_end(args[2]);
  if (args.size() < 4 || args[1] != "instance") return 2;
  const std::string identifier = args[2];
  const std::string log = args[3];
  const std::string pid = std::to_string(GetCurrentProcessId());

  shell::Builder builder(shell::win32::make_backend({args, nullptr}));
  builder.plugin(shell::SingleInstancePlugin{
      [log, pid](shell::App& app, std::vector<std::string> second, std::string cwd) {
        note(log, "second at " + pid + ": " + joined(second, 4) + " in " + cwd);
        for (const auto& a : second) {
          if (a == "quit") app.exit(0);
          if (a == "restart") app.restart();
        }
      }});
  builder.setup([log, pid](shell::App&) -> shell::Result<void> {
    note(log, "first " + pid);
    return shell::success();
  });
  return run_as(builder, identifier);
}
