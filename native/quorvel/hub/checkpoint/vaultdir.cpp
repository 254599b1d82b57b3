// The MEGA cloud-drive checkpoint source, driven through MEGAcmd.
//
// On Linux every step runs MEGAcmd's command program directly (no shell, each
// value one argument); on macOS the step's command line goes to MEGAcmd's
// shell program on its standard input, with every path double-quoted; other
// systems are refused. The informational steps (version, speed limit, disk
// usage, make folder) may fail unnoticed, but a fetch or a send that fails (a
// non-zero status, the program missing, no file at the cache path afterwards)
// raises, and a fetch that fails leaves no partial file at the cache path. Paths that MEGAcmd would read as options ("-...") are refused, and
// on macOS so are paths that the shell line cannot quote.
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

struct Mega {
    object mod, subprocess, os_path;

    bool is_mac() const {
        object system = import("platform").attr("system")();
        if (equal(system, nb::str("Linux"))) return false;
        if (equal(system, nb::str("Darwin"))) return true;
        raise(PyExc_NotImplementedError, "Unknow platform");
    }

    // subprocess.run(argv[, input=...]).returncode, or None when it cannot start.
    object run(nb::list argv, handle input = handle()) const {
        try {
            object done = input ? subprocess.attr("run")(argv, nb::arg("input") = input)
                                : subprocess.attr("run")(argv);
            return attr(done, "returncode"_s);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return nb::borrow(None);
        }
    }

    // Run one step; its exit status (None when MEGAcmd could not be started).
    object step(bool mac, const Step &s) const {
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
        argv.append(attr(mod, "MEGACMD_SHELL"_s));
        return run(argv, (line + nb::str("\n")).attr("encode")("utf-8"));
    }

    // A step whose failure must not pass: a status other than 0 raises.
    void required_step(bool mac, const Step &s) const {
        object status = step(mac, s);
        if (status.is_none())
            raise(PyExc_RuntimeError, "MEGAcmd could not be started for '%s'; is MEGAcmd installed?", s.word);
        if (!equal(status, nb::int_(0)))
            raise(PyExc_RuntimeError, "MEGAcmd '%s' failed with exit status %S", s.word, status.ptr());
    }

    void info_steps(bool mac) const {
        for (const char *word : {"version", "speedlimit", "df"}) step(mac, Step{word, {}, {}});
    }

    // Paths for the macOS shell line must stay one double-quoted word.
    static void check_paths(bool mac, std::initializer_list<std::pair<handle, const char *>> paths) {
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
};

}  // namespace

QV_MODULE(m) {
    object os = import("os");
    import("platform");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;
    m.attr("MEGACMD_SHELL") = "/Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell";
    auto mega = std::make_shared<Mega>(Mega{nb::borrow<object>(m), import("subprocess"), os.attr("path")});

    object check_mega = def(
        "check_mega", "",
        [mega]() {
            nb::list argv;
            argv.append("mega-whoami");
            object status = mega->run(argv);
            if (!status.is_none() && equal(status, nb::int_(0))) return;
            for (const char *line : SETUP_LINES) print(line);
        },
        {.doc = "Print how to install and log in to MEGAcmd when mega-whoami does not succeed."});

    object download_file = def(
        "download_file", "vaultdir, cached_path, progress=True",
        [mega, check_mega](object vaultdir, object cached_path, object) {
            object remote = text_of(vaultdir), local = text_of(cached_path);
            bool mac_paths = equal(import("platform").attr("system")(), nb::str("Darwin"));
            Mega::check_paths(mac_paths, {{remote, "cloud path"}, {local, "cache path"}});
            check_mega();
            bool mac = mega->is_mac();
            mega->info_steps(mac);
            // A failed fetch may leave part of the file behind: remove it, or
            // the cache would take it for the checkpoint next time.
            bool was_there = truth(mega->os_path.attr("exists")(cached_path));
            try {
                mega->required_step(mac, Step{"get", {remote, local}, {true, true}});
            } catch (nb::python_error &) {
                if (!was_there && truth(mega->os_path.attr("isfile")(cached_path)))
                    import("os").attr("remove")(cached_path);
                throw;
            }
            if (!truth(mega->os_path.attr("exists")(cached_path)))
                raise(PyExc_RuntimeError, "MEGAcmd 'get' left no file at %R", local.ptr());
        },
        {.doc = "Fetch the file at the cloud-drive path vaultdir to cached_path with MEGAcmd\n"
                "(installed and logged in beforehand); progress is not used."});

    object host_file = def(
        "host_file", "cached_path, vaultdir, overwrite=False",
        [mega, check_mega, os](object cached_path, object vaultdir, object) -> object {
            object relative = text_of(os.attr("path").attr("relpath")(cached_path));
            object remote = text_of(vaultdir);
            object folder = import("posixpath").attr("dirname")(remote);  // parent of the cloud target
            bool mac_paths = equal(import("platform").attr("system")(), nb::str("Darwin"));
            Mega::check_paths(mac_paths, {{relative, "local path"}, {remote, "cloud path"}});
            check_mega();
            bool mac = mega->is_mac();
            mega->info_steps(mac);
            Step mkdir{"mkdir", {nb::str("-p")}, {false}};
            if (truth(folder)) {
                mkdir.args.push_back(folder);
                mkdir.quoted.push_back(true);
            }
            mega->step(mac, mkdir);
            mega->required_step(mac, Step{"put", {relative, remote}, {true, true}});
            return vaultdir;
        },
        {.doc = "Publish the local file cached_path to the cloud-drive path vaultdir with MEGAcmd\n"
                "(its cloud folder is made first); returns vaultdir. overwrite is not used."});

    Weightstore.attr("DOWNLOADERS")[FileLocation.attr("VAULTDIR")] = download_file;
    Weightstore.attr("UPLOADERS")[FileLocation.attr("VAULTDIR")] = host_file;
}
