/*
 * Exercises module loading with real shared objects from VELM_PROBE_DIR, and hook registration and
 * calling with small local functions. The log is routed into a global list of lines, because many
 * outcomes are told apart by their message rather than by their result code. The fixture gives
 * each test a fresh module set and unloads it afterwards, while tests empty the captured lines
 * before a step whose messages they check. A derived fixture goes through a configuration file to
 * test the whole start-up.
 */
#include "core/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/log_sink.h"

namespace {

// Global because the log takes a plain function, which cannot carry a fixture pointer.
std::vector<std::string> g_lines;
void capture(int, const char* line) {
  g_lines.emplace_back(line);
}

// The newline after each line keeps a search from matching text that spans two messages.
std::string logged() {
  std::string all;
  for (const std::string& l : g_lines) all += l + "\n";
  return all;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    log_set_syslog_function(capture);
    log_open("master", LOG_TARGET_SYSLOG, 0);
    // The "opened", "closed" and "searching modules" messages are written at level 6, so the tests
    // need a level that lets them through.
    log_set_level(7);
    ASSERT_EQ(module_set_init(&set_), 0);
  }
  void TearDown() override {
    // Goes first, while the log is still open, since unloading writes a message per closed module.
    // It is harmless after a test that has already unloaded, because the handles are then nullptr.
    module_unload_all(&set_);
    config_free();
    log_close();
    log_set_syslog_function(nullptr);
  }
  // The loader joins directory and name without a separator, so VELM_PROBE_DIR has to end in a
  // slash.
  int load(const char* name) { return module_load(&set_, VELM_PROBE_DIR, name); }
  // The array lives inside the probe module, so the pointer is good only until that module is
  // unloaded. A module's id is its index in the set.
  int* results(int module_id) {
    return static_cast<int*>(dlsym(set_.modules[module_id].handle, "probe_results"));
  }
  // The buffer is the hooks' argument, and the probes append their mark to it, so the text shows
  // the order of the calls. A kind without hooks leaves it empty.
  std::string run(int kind) {
    char trace[256] = "";
    int failed = -1;
    EXPECT_EQ(module_call_hooks(&set_, kind, trace, true, &failed), 0);
    return trace;
  }
  ModuleSet set_{};
};

// Every way a load can fail: its message, a failure result, and no module counted.
TEST_F(ModuleTest, LoadFailuresGiveTheirMessage) {
  // The last directory is 999 characters long with its slash; the two of "ab" make 1001, one more
  // than kMaxModulePath.
  struct Case {
    std::string directory, name, message;
  } cases[] = {
      // No separator is put between directory and name.
      {"/usr/lib/x", "a.so", "error while opening module 'a.so': /usr/lib/xa.so"},
      {VELM_PROBE_DIR, "probe_no_entry.so", "error while opening module 'probe_no_entry.so': bad version"},
      {VELM_PROBE_DIR, "probe_entry_fails.so", "error while init module 'probe_entry_fails.so'"},
      {"/" + std::string(998, 'd'), "ab", "error while loading module 'ab': filepath too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    EXPECT_NE(module_load(&set_, c.directory.c_str(), c.name.c_str()), 0);
    EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    EXPECT_EQ(set_.count, 0);
  }
  // Exactly 1000 characters is still allowed: the loader, not the length check, refuses it.
  g_lines.clear();
  // One character fewer than the table's long path: 1 + 997 + 2 is 1000, and the check refuses
  // only what is greater.
  EXPECT_NE(module_load(&set_, ("/" + std::string(997, 'd')).c_str(), "ab"), 0);
  EXPECT_EQ(logged().find("filepath too long"), std::string::npos);
  EXPECT_NE(logged().find("error while opening module 'ab'"), std::string::npos);
}

// A module runs as the master: names that leave the module directory, and files or directories that
// other users could replace, are refused before anything is loaded.
TEST_F(ModuleTest, UnsafeNamesAndPlacesAreRefused) {
  char tmpl[] = "/tmp/velm-mod-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  const std::string copy = dir + "probe_order0.so";
  // Works on a copy so that modes can be changed without touching the probe directory.
  ASSERT_EQ(system(("cp " + std::string(VELM_PROBE_DIR) + "probe_order0.so " + copy).c_str()), 0);
  ASSERT_EQ(chmod(tmpl, 0755), 0);
  ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
  // The first three cases fail on the name, before any mode is looked at. Mode 0646 gives others
  // write access to the file, and 01777 gives it on the directory, where the sticky bit makes no
  // difference to the check.
  struct Case {
    std::string directory, name, message;
    mode_t dir_mode, file_mode;
  } cases[] = {
      {VELM_PROBE_DIR, "../modules/probe_order0.so", "may not contain '/' or '..'", 0755, 0644},
      {VELM_PROBE_DIR, "sub/probe_order0.so", "may not contain '/' or '..'", 0755, 0644},
      {"", "/lib/probe.so", "may not contain '/' or '..'", 0755, 0644},
      {dir, "probe_order0.so", "probe_order0.so is writable by other users", 0755, 0646},
      {dir, "probe_order0.so", std::string(tmpl) + " is writable by other users", 01777, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Both modes are set for each case: the last one needs the file back at 0644, since the file
    // is checked before the directory and would otherwise be the one named.
    ASSERT_EQ(chmod(tmpl, c.dir_mode), 0);
    ASSERT_EQ(chmod(copy.c_str(), c.file_mode), 0);
    g_lines.clear();
    EXPECT_NE(module_load(&set_, c.directory.c_str(), c.name.c_str()), 0);
    EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    EXPECT_EQ(logged().find("opened"), std::string::npos) << logged();
    EXPECT_EQ(set_.count, 0);
  }
  // The same file from a directory only its owner writes to loads.
  ASSERT_EQ(chmod(tmpl, 0755), 0);
  ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
  EXPECT_EQ(module_load(&set_, dir.c_str(), "probe_order0.so"), 0) << logged();
  module_unload_all(&set_);
  unlink(copy.c_str());
  rmdir(tmpl);
}

// The failed module is not counted, yet its handle stays in slot 0. Unloading walks all the slots
// rather than the first count ones, and so still closes it.
TEST_F(ModuleTest, FailedEntryPointStaysOpenUntilUnload) {
  EXPECT_NE(load("probe_entry_fails.so"), 0);
  g_lines.clear();
  module_unload_all(&set_);
  EXPECT_NE(logged().find("module probe_entry_fails.so closed"), std::string::npos) << logged();
}

// Priority decides first, so 5 comes before 10; at equal priority 10 the lower module id wins,
// which puts m0p10 before m1p10. Ids follow the load order.
TEST_F(ModuleTest, HooksRunByPriorityThenModuleIdAndDuplicatesAreRefused) {
  ASSERT_EQ(load("probe_order0.so"), 0);
  ASSERT_EQ(load("probe_order1.so"), 0);
  EXPECT_EQ(set_.count, 2);
  EXPECT_NE(logged().find("module probe_order0.so opened (id=0)"), std::string::npos);
  EXPECT_NE(logged().find("module probe_order1.so opened (id=1)"), std::string::npos);
  // The probe's entry point stores the results of its registrations here, so they can be read as
  // soon as the load returns.
  int* r0 = results(0);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(r0[0], 0);
  EXPECT_EQ(r0[1], 0);
  EXPECT_EQ(r0[2], 1);   // same kind and priority from the same module
  EXPECT_EQ(r0[3], -4);  // kind 7
  EXPECT_EQ(results(1)[0], 0);
  // The refused duplicate is never called.
  EXPECT_EQ(run(HOOK_COLLECTOR_INIT), "m0p5 m0p10 m1p10 ");
  EXPECT_EQ(run(HOOK_COLLECTOR_FREE), "");
  g_lines.clear();
  module_unload_all(&set_);
  EXPECT_EQ(set_.count, 0);
  EXPECT_NE(logged().find("module probe_order0.so closed"), std::string::npos);
  EXPECT_NE(logged().find("module probe_order1.so closed"), std::string::npos);
}

// Not reset by the fixture, so a test sets it to 0 before each walk it counts.
int g_calls;
int count_call(void*) {
  ++g_calls;
  return 0;
}
int fail_call(void*) {
  ++g_calls;
  return 7;
}

TEST_F(ModuleTest, RegistrationResults) {
  // Id 3 needs no loaded module behind it: registration merely copies the number into the hook.
  ModuleContext context{&set_, 3, module_register_hook};
  EXPECT_EQ(module_register_hook(nullptr, 0, 0, count_call), -1);
  ModuleContext no_set{nullptr, 0, module_register_hook};
  EXPECT_EQ(module_register_hook(&no_set, 0, 0, count_call), -1);
  for (int kind : {-1, 7, 1000}) EXPECT_EQ(module_register_hook(&context, kind, 0, count_call), -4);
  for (int kind = 0; kind < kHookKinds; ++kind)
    EXPECT_EQ(module_register_hook(&context, kind, -5, count_call), 0);
  // Priority -5 with module 3 is already in the tree of kind 2, so this is a duplicate and gives
  // 1. The loop above could use the same pair for each kind because every kind has its own tree.
  EXPECT_EQ(module_register_hook(&context, 2, -5, count_call), 1);
  // Priorities compare as signed numbers: the negative one runs first and stops the walk.
  EXPECT_EQ(module_register_hook(&context, HOOK_COLLECTOR_INIT, -6, fail_call), 0);
  g_calls = 0;
  int failed = -1;
  // The hook at -6 runs before the one at -5 and returns 7, which is passed on unchanged; the
  // second hook is not reached.
  EXPECT_EQ(module_call_hooks(&set_, HOOK_COLLECTOR_INIT, nullptr, true, &failed), 7);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(g_calls, 1);
  g_calls = 0;
  EXPECT_EQ(module_call_hooks(&set_, HOOK_COLLECTOR_INIT, nullptr, false, nullptr), 0);
  EXPECT_EQ(g_calls, 2);  // results ignored: every hook runs
}

TEST_F(ModuleTest, TooManyModules) {
  // Setting the count directly stands for 500 loaded modules; the load has to stop before it uses
  // the slot at that index.
  set_.count = kMaxModules;
  EXPECT_NE(load("probe_order1.so"), 0);
  EXPECT_NE(logged().find("too many modules, only 500 modules allowed"), std::string::npos);
  set_.count = 0;
}

class ModulesStartTest : public ModuleTest {
 protected:
  // Returns a value, so it uses EXPECT checks: the ASSERT forms work only in functions returning
  // void. The temporary file can go once config_load has returned.
  int start_with(const std::string& text) {
    char path[] = "/tmp/velm-modules-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    int loaded = config_load(path, nullptr, 0);
    unlink(path);
    EXPECT_EQ(loaded, 0);
    return modules_start(&set_, VELM_PROBE_DIR);
  }
};

TEST_F(ModulesStartTest, SectionDecidesWhatIsLoaded) {
  struct Case {
    const char* file;
    int result;
    int count;
    const char* message;
  } cases[] = {
      {"[main]\nunit_id = 1\n", 0, 0, "searching modules ..."},
      {"[main]\nunit_id = 1\n[modules]\n", 0, 0, "searching modules ..."},
      // A value after '=' is ignored; entries load in file order.
      {"[modules]\nprobe_order1.so = whatever\nprobe_order0.so\n", 0, 2,
       "module probe_order0.so opened (id=1)"},
      {"[modules]\nprobe_order0.so\nprobe_master_init_fails.so\n", -1, 2, "error while master module 1 init"},
      {"[modules]\nprobe_order0.so\nprobe_no_entry.so\nprobe_order1.so\n", -1, 1, "bad version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    g_lines.clear();
    EXPECT_EQ(start_with(c.file), c.result);
    EXPECT_EQ(set_.count, c.count);
    EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    // Unloading comes before the new initialisation, which zeroes the whole set and would lose
    // open handles and trees. Initialising again is needed because unloading leaves no trees to
    // register hooks in.
    module_unload_all(&set_);
    config_free();
    ASSERT_EQ(module_set_init(&set_), 0);
  }
}

}  // namespace
