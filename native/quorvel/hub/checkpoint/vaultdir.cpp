// The MEGA cloud-drive checkpoint source, driven through MEGAcmd.
//
// On Linux every step runs MEGAcmd's command program directly (no shell, each
// value one argument); on macOS the step's command line goes to MEGAcmd's
// shell program on its standard input, with every path double-quoted; other
// systems are refused. The informational steps (version, speed limit, disk
// usage, make folder) may fail unnoticed, but a fetch or a send that fails (a
// non-zero status, the program missing, no file at the cache path afterwards)
// raises. What a fetch leaves at the cache path counts only as a regular file:
// after a failed fetch, or one that left a folder there (a cloud folder
// fetched), nothing of it stays at the cache path. Paths that MEGAcmd would
// read as options ("-...") are refused, and on macOS so are paths that the
// shell line cannot quote.
#include <vector>

#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

const char *const SETUP_LINES[] = {
    "Download megacmd from https://mega.io/cmd",
    "After that mega-login email password",
    "Add mega to ENVIRONMENT PATH [PATH, /etc/paths]",
    "or for MacOS: /Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell and login email password",
};

struct Step {
    const char *word;          // MEGAcmd command: mega-<word> on Linux, <word> in the macOS shell
    std::vector<object> args;  // texts
    std::vector<bool> quoted;  // macOS: which arguments are paths to quote
};

// The modules the steps use, set once by the module body. Never freed.
struct Env {
    object mod, os, os_path, subprocess, platform;
};

Env &env() {
    static Env *e = new Env();
    return *e;
}

bool is_mac() {
    object system = call_method(env().platform, "system"_s);
    if (equal(system, nb::str("Linux"))) return false;
    if (equal(system, nb::str("Darwin"))) return true;
    raise(PyExc_NotImplementedError, "Unknow platform");
}

// subprocess.run(argv[, input=...]).returncode, or None when it cannot start.
object run(nb::list argv, handle input = handle()) {
    try {
        object done = input ? env().subprocess.attr("run"_s)(argv, nb::arg("input") = input)
                            : env().subprocess.attr("run"_s)(argv);
        return attr(done, "returncode"_s);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::borrow(None);
    }
}

// Run one step; its exit status (None when MEGAcmd could not be started).
object step(bool mac, const Step &s) {
    if (!mac) {
        nb::list argv;
        argv.append(nb::str("mega-{}").format(s.word));
        for (const object &a : s.args) argv.append(a);
        return run(argv);
    }
    object line = nb::str(s.word);
    for (size_t i = 0; i < s.args.size(); ++i) {
        object word = s.quoted[i] ? nb::str("\"{}\"").format(s.args[i]) : s.args[i];
        line = line + nb::str(" ") + word;
    }
    nb::list argv;
    argv.append(attr(env().mod, "MEGACMD_SHELL"_s));
    return run(argv, (line + nb::str("\n")).attr("encode"_s)("utf-8"));
}

// A step whose failure must not pass: a status other than 0 raises.
void required_step(bool mac, const Step &s) {
    object status = step(mac, s);
    if (status.is_none())
        raise(PyExc_RuntimeError, "MEGAcmd could not be started for '%s'; is MEGAcmd installed?", s.word);
    if (!equal(status, nb::int_(0)))
        raise(PyExc_RuntimeError, "MEGAcmd '%s' failed with exit status %S", s.word, status.ptr());
}

void info_steps(bool mac) {
    for (const char *word : {"version", "speedlimit", "df"}) step(mac, Step{word, {}, {}});
}

// Paths for the macOS shell line must stay one double-quoted word.
void check_paths(std::initializer_list<std::pair<handle, const char *>> paths) {
    bool mac = equal(call_method(env().platform, "system"_s), nb::str("Darwin"));
    for (auto [text, what] : paths) {
        refuse_option_like(text, what);
        if (!mac) continue;
        bool refused = contains(text, nb::str("\0", 1));
        for (const char *bad : {"\n", "\r", "\""}) refused = refused || contains(text, nb::str(bad));
        if (refused)
            raise(PyExc_ValueError, "%s %R cannot be passed to the MEGAcmd shell (newline, NUL or quote)", what,
                  text.ptr());
    }
}

// Remove what a fetch left at the cache path: a file, a link or a folder.
void remove_fetched(handle cached_path) {
    if (truth(env().os_path.attr("isdir"_s)(cached_path)) && !truth(env().os_path.attr("islink"_s)(cached_path)))
        import("shutil").attr("rmtree"_s)(cached_path);
    else if (truth(env().os_path.attr("lexists"_s)(cached_path)))
        env().os.attr("remove"_s)(cached_path);
}

void check_mega() {
    nb::list argv;
    argv.append("mega-whoami");
    object status = run(argv);
    if (!status.is_none() && equal(status, nb::int_(0))) return;
    for (const char *line : SETUP_LINES) print(line);
}

void download_file(object vaultdir, object cached_path, object) {
    object remote = text_of(vaultdir), local = text_of(cached_path);
    check_paths({{remote, "cloud path"}, {local, "cache path"}});
    call_method(env().mod, "check_mega"_s);
    bool mac = is_mac();
    info_steps(mac);
    // What a failed fetch leaves behind (part of the file), or a folder where
    // the file belongs, must go: the cache would take it for the checkpoint.
    bool was_there = truth(env().os_path.attr("lexists"_s)(cached_path));
    try {
        required_step(mac, Step{"get", {remote, local}, {true, true}});
        if (!truth(env().os_path.attr("exists"_s)(cached_path)))
            raise(PyExc_RuntimeError, "MEGAcmd 'get' left no file at %R", local.ptr());
        if (!truth(env().os_path.attr("isfile"_s)(cached_path)))
            raise(PyExc_RuntimeError, "MEGAcmd 'get' left a folder, not a file, at %R (is %R a cloud folder?)",
                  local.ptr(), remote.ptr());
    } catch (nb::python_error &) {
        if (!was_there) remove_fetched(cached_path);
        throw;
    }
}

object host_file(object cached_path, object vaultdir, object) {
    object relative = text_of(env().os_path.attr("relpath"_s)(cached_path));
    object remote = text_of(vaultdir);
    object folder = import("posixpath").attr("dirname"_s)(remote);  // parent of the cloud target
    check_paths({{relative, "local path"}, {remote, "cloud path"}});
    call_method(env().mod, "check_mega"_s);
    bool mac = is_mac();
    info_steps(mac);
    Step mkdir{"mkdir", {nb::str("-p")}, {false}};
    if (truth(folder)) {
        mkdir.args.push_back(folder);
        mkdir.quoted.push_back(true);
    }
    step(mac, mkdir);
    required_step(mac, Step{"put", {relative, remote}, {true, true}});
    return vaultdir;
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "The MEGA cloud-drive checkpoint source: fetching and publishing through MEGAcmd\n"
              "(Linux and macOS).";
    Env &e = env();
    e.mod = nb::borrow(m);
    e.os = import("os");
    e.os_path = attr(e.os, "path"_s);
    e.subprocess = import("subprocess");
    e.platform = import("platform");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);
    nb::setattr(m, "MEGACMD_SHELL"_s, nb::str("/Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell"));

    def("check_mega", "", check_mega,
        {.doc = "Print how to install and log in to MEGAcmd when mega-whoami does not succeed."});
    object downloader =
        def("download_file", "vaultdir, cached_path, progress=True", download_file,
            {.doc = "Fetch the file at the cloud-drive path vaultdir to cached_path with MEGAcmd\n"
                    "(installed and logged in beforehand); progress is not used."});
    object uploader =
        def("host_file", "cached_path, vaultdir, overwrite=False", host_file,
            {.doc = "Publish the local file cached_path to the cloud-drive path vaultdir with MEGAcmd\n"
                    "(its cloud folder is made first); returns vaultdir. overwrite is not used."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "VAULTDIR"_s)] = downloader;
    attr(Weightstore, "UPLOADERS"_s)[attr(FileLocation, "VAULTDIR"_s)] = uploader;
}
