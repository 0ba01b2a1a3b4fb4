// Every str the synthetic module makes once and interns, by name: the keys of parameter
// mappings, the names looked up at call time, the payloads' literals and the import spec's
// attributes. Made by the import steps (ensure_constants in synthetic.cpp) and kept with the rest
// of what the module keeps for the life of its interpreter (process_state.h).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

namespace synthetic {

// The host module that defines CommandResult, imported from this module's package as
// `from ..provision.environment import CommandResult`: level 2 reaches the top package, so the
// relative name is the text after the full name's first dot.
inline constexpr char kEnvironmentModule[] = "quorvane.provision.environment";
inline constexpr int kEnvironmentLevel = 2;
// The length of the first dotted component of `name`. A plain loop: string_view::find compares
// memchr's pointer with null, which GCC's -fsanitize=undefined build refuses in a constant.
constexpr std::size_t first_component_length(const char* name) {
    std::size_t n = 0;
    while (name[n] != '.') ++n;
    return n;
}
inline constexpr const char* kEnvironmentRelative =
    kEnvironmentModule + first_component_length(kEnvironmentModule) + 1;
static_assert(std::string_view(kEnvironmentRelative) == "provision.environment");

// Every str the module makes once and interns, as (member, text); each member is named after
// its text. Keys of parameter mappings, names looked up at call time, payload literals.
#define SYNTHETIC_STRINGS(X)                                        \
    X(json, "json")                                                 \
    X(Any, "Any")                                                   \
    X(CommandResult, "CommandResult")                               \
    X(INVENTORY_PROBE, "INVENTORY_PROBE")                           \
    X(DMESG_XID_PROBE, "DMESG_XID_PROBE")                           \
    X(FILESYSTEM_PROBE, "FILESYSTEM_PROBE")                         \
    X(HEALTHY, "HEALTHY")                                           \
    X(dmesg, "dmesg")                                               \
    X(gpu_name, "gpu_name")                                         \
    X(gpu_count, "gpu_count")                                       \
    X(temperature_c, "temperature_c")                               \
    X(driver, "driver")                                             \
    X(xid_codes, "xid_codes")                                       \
    X(disk_free_gb, "disk_free_gb")                                 \
    X(disk_free_pct, "disk_free_pct")                               \
    X(gpu_count_delta, "gpu_count_delta")                           \
    X(disk_total_gb, "disk_total_gb")                               \
    X(inode_free_pct, "inode_free_pct")                             \
    X(bash, "bash")                                                 \
    X(dash_lc, "-lc")                                               \
    X(synthetic_injection, "<synthetic-injection>")                 \
    X(empty, "")                                                    \
    X(dumps, "dumps")                                               \
    X(sort_keys, "sort_keys")                                       \
    X(return_, "return")                                            \
    X(typing, "typing")                                             \
    X(quorvane_provision_environment, kEnvironmentModule)           \
    X(provision_environment, kEnvironmentRelative)                  \
    X(quorvane_injection_synthetic, "quorvane.injection.synthetic") \
    X(name, "name")                                                 \
    X(loader, "loader")                                             \
    X(origin, "origin")                                             \
    X(parent, "parent")                                             \
    X(submodule_search_locations, "submodule_search_locations")     \
    X(dunder_loader, "__loader__")                                  \
    X(dunder_file, "__file__")                                      \
    X(dunder_package, "__package__")                                \
    X(dunder_path, "__path__")                                      \
    X(dunder_name, "__name__")

struct InternedStrings {
#define SYNTHETIC_MEMBER(member, text) PyObject* member;
    SYNTHETIC_STRINGS(SYNTHETIC_MEMBER)
#undef SYNTHETIC_MEMBER
};

}  // namespace synthetic
