// The program's load configuration. Its one setting: Windows resolves the
// program's imports from System32 only (DependentLoadFlags =
// LOAD_LIBRARY_SEARCH_SYSTEM32), never from the program's folder, where a
// planted bcrypt.dll or dwmapi.dll would otherwise be found first. Debian's
// linker has no option for the field (MSVC's /DEPENDENTLOADFLAG), so the
// program defines the directory itself: ld points the PE header's
// load-configuration entry at this symbol and reads its size from its first
// field.

#include <windows.h>

extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;
// The header names DependentLoadFlags by its old name, Reserved1.
[[gnu::used]] const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
}
