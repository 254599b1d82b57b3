"""The command line `quorvel`: grammar, help topics, dispatch, and the `web`
command, run as the installed program and as `python -m quorvel`."""

from __future__ import annotations

import sys

import pytest

import quorvel
import quorvel._main as cli
import quorvel.code
import quorvel.types

from clitools import run_cli, write_tree

EPILOG = """\
examples:
  quorvel web myapp:app          Load and inspect a web application
  quorvel web myapp:app lint     Lint all pages for missing fields
  quorvel gen schema.json        Generate card component from JSON schema
  quorvel gen schema.json --force
                                 Overwrite existing generated files
  quorvel build myapp:app        Export all pages to build.json
  quorvel page myapp:page        Run a single page in debug mode
  quorvel page myapp:page view   Show fields and AJAX endpoints
  quorvel help cards             List all available card types
"""


@pytest.fixture(scope="module", autouse=True)
def lazy_handlers_left_unresolved():
    """Importing the command line resolves the lazy handler names of
    quorvel.code; leave that package as a fresh process would have it."""
    yield
    for name in ("handle_web", "handle_page"):
        vars(quorvel.code).pop(name, None)


# -- grammar --------------------------------------------------------------------

@pytest.mark.parametrize("argv, expected", [
    ([], {"command": None}),
    (["web", "a:b"], {"command": "web", "web": "a:b", "web_command": None}),
    (["web", "a:b", "lint"], {"command": "web", "web": "a:b", "web_command": "lint"}),
    (["gen", "s.json"], {"command": "gen", "schema_file": "s.json", "output_dir": "./components", "force": False}),
    (["gen", "-", "--force", "--output-dir", "out"],
     {"command": "gen", "schema_file": "-", "output_dir": "out", "force": True}),
    (["build", "m:w"], {"command": "build", "web": "m:w", "output": "build.json"}),
    (["build", "m:w", "--output", "x.json"], {"command": "build", "web": "m:w", "output": "x.json"}),
    (["page", "m:p"], {"command": "page", "page": "m:p", "page_command": None}),
    (["page", "m:p", "view"], {"command": "page", "page": "m:p", "page_command": "view"}),
    (["page", "m:p", "add"], {"command": "page", "page": "m:p", "page_command": "add", "add_type": None}),
    (["page", "m:p", "add", "ajax", "on_x_ajax"],
     {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "on_x_ajax",
      "method": "POST"}),
    (["page", "m:p", "add", "ajax", "n", "--get"],
     {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "n", "method": "GET"}),
    (["page", "m:p", "add", "ajax", "--post", "n"],
     {"command": "page", "page": "m:p", "page_command": "add", "add_type": "ajax", "name": "n", "method": "POST"}),
    (["help"], {"command": "help", "topic": "overview"}),
    (["help", "cards"], {"command": "help", "topic": "cards"}),
])
def test_grammar_gives_exactly_these_namespaces(monkeypatch, argv, expected):
    monkeypatch.setattr(sys, "argv", ["quorvel", *argv])
    parser, args = cli.parse_args()
    assert vars(args) == expected
    assert parser.prog == "quorvel"


@pytest.mark.parametrize("argv, message", [
    (["bogus"], "invalid choice: 'bogus'"),
    (["web"], "the following arguments are required: web"),
    (["help", "Cards"], "invalid choice: 'Cards'"),
    (["page", "m:p", "add", "ajax", "n", "--post", "--get"], "not allowed with argument --post"),
    (["web", "a:b", "lint", "extra"], "unrecognized arguments: extra"),
    (["--nope"], "unrecognized arguments: --nope"),
])
def test_usage_errors_exit_2_and_run_no_handler(monkeypatch, capsys, argv, message):
    called = []
    for name in ("handle_web", "handle_gen", "handle_build", "handle_page", "handle_help"):
        monkeypatch.setattr(cli, name, lambda *a, _n=name: called.append(_n))
    monkeypatch.setattr(sys, "argv", ["quorvel", *argv])
    with pytest.raises(SystemExit) as done:
        cli.main()
    out, err = capsys.readouterr()
    assert done.value.code == 2 and called == [] and out == ""
    assert err.startswith("usage: quorvel") and message in err


@pytest.mark.parametrize("argv, handler, argument", [
    (["web", "a:b"], "handle_web", "namespace"),
    (["gen", "s.json"], "handle_gen", "namespace"),
    (["build", "m:w"], "handle_build", "namespace"),
    (["page", "m:p", "add"], "handle_page", "namespace"),
    (["help"], "handle_help", "overview"),
    (["help", "cards"], "handle_help", "cards"),
])
def test_main_calls_one_handler(monkeypatch, capsys, argv, handler, argument):
    calls = []
    for name in ("handle_web", "handle_gen", "handle_build", "handle_page", "handle_help"):
        monkeypatch.setattr(cli, name, lambda arg, _n=name: calls.append((_n, arg)) or "ignored")
    monkeypatch.setattr(sys, "argv", ["quorvel", *argv])
    assert cli.main() is None
    assert [name for name, _ in calls] == [handler]
    got = calls[0][1]
    if argument == "namespace":
        assert got.command == argv[0]
    else:
        assert got == argument
    assert capsys.readouterr().out == ""


def test_module_names():
    assert {"main", "parse_args", "handle_help", "handle_web", "handle_page", "handle_gen",
            "handle_build", "argparse"} <= set(vars(cli))
    assert cli.handle_web is quorvel.code.handle_web and cli.handle_page is quorvel.code.handle_page


@pytest.mark.parametrize("console", [False, True], ids=["python -m quorvel", "console script"])
def test_program_help_version_and_status(tmp_path, console):
    done = run_cli(cwd=tmp_path, console=console)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: quorvel [-h] [-v] {web,gen,build,page,help} ...\n")
    assert "\nQuorvel - Framework for building interactive web applications\n" in done.stdout
    assert "    page                Run or inspect a single page\n" in done.stdout
    assert done.stdout.endswith("\n\n" + EPILOG)

    done = run_cli("-v", cwd=tmp_path, console=console)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"quorvel {quorvel.__version__}\n", "")

    done = run_cli("page", "m:p", "add", "ajax", "n", "--post", "--get", cwd=tmp_path, console=console)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: quorvel page")

    done = run_cli("web", "missing_module_xyz:app", cwd=tmp_path, console=console)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "Error: Could not import missing_module_xyz: ModuleNotFoundError: No module named "
           "'missing_module_xyz'\n", "")


def test_sub_command_help_texts(tmp_path):
    done = run_cli("page", "m:p", "add", "ajax", "-h", cwd=tmp_path)
    assert done.returncode == 0
    assert "Handler method name, e.g. on_search_ajax" in done.stdout
    assert "--post      Register as POST (default)" in done.stdout
    assert "--get       Register as GET" in done.stdout
    done = run_cli("gen", "-h", cwd=tmp_path)
    assert "Generate Python dataclass card components from a JSON schema file." in done.stdout
    assert "Directory for generated files (default: ./components)" in done.stdout


@pytest.mark.parametrize("command", [["gen", "schema.json"], ["build", "app:web"]])
def test_gen_and_build_say_they_are_not_available(tmp_path, command):
    done = run_cli(*command, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == f"Error: 'quorvel {command[0]}' is not available in this version of quorvel\n"


# -- help topics ------------------------------------------------------------------

OVERVIEW = f"""\
Quorvel v{quorvel.__version__}

A framework for building interactive web applications
using composable card-based UI components.

Commands:
  web     Load or lint a web application
  gen     Generate card components from JSON schema
  build   Export pages to static JSON
  page    Run a single page in debug mode

Run 'quorvel help <topic>' for detailed help.
Topics: overview, cards, web, gen, build, page
"""

TOPICS = {
    "web": """\
quorvel web <module:attribute> [lint]

Load a Web application by its Python import path.
The argument must be in module:attribute format, e.g. myapp:app

Subcommands:
  lint    Validate that all pages have a fields attribute
""",
    "gen": """\
quorvel gen <schema_file> [--output-dir DIR] [--force]

Generate Python dataclass card components from a JSON schema.
Uses datamodel-codegen under the hood.

The schema_file can be:
  - A local file path (e.g. schema.json)
  - A URL (e.g. https://example.com/schema.json)
  - '-' to read from stdin
""",
    "build": """\
quorvel build <module:attribute> [--output FILE]

Export all pages of a Web application to a static JSON file.
Each page's fields are serialized via .generate().

Options:
  --output FILE   Output file path (default: build.json)
""",
    "page": """\
quorvel page <module:attribute> [view]

Load a single AsyncPage by its Python import path.
The argument must be in module:attribute format, e.g. myapp:page

Subcommands:
  (none)  Start a local debug server at http://localhost:8008
  view    Show page fields and AJAX endpoints in table format
""",
    "overview": OVERVIEW,
    "Web": OVERVIEW,
    "": OVERVIEW,
    None: OVERVIEW,
}


@pytest.mark.parametrize("topic", list(TOPICS))
def test_help_topics(capsys, topic):
    assert cli.handle_help(topic) is None
    assert capsys.readouterr().out == TOPICS[topic]


@pytest.mark.parametrize("names, expected", [
    ([], "Available card types (0):\n\n"),
    (["TableCard", "BoxCard", "alpha", "Zeta", "BoxCard"],
     "Available card types (5):\n\n  BoxCard\n  BoxCard\n  TableCard\n  Zeta\n  alpha\n"),
])
def test_help_cards_sorts_by_name(monkeypatch, capsys, names, expected):
    cards = [type(name, (), {"tag": i}) for i, name in enumerate(names)]
    given = list(cards)
    monkeypatch.setattr(quorvel.types, "get_available_cards", lambda: given)
    cli.handle_help(topic="cards")
    assert capsys.readouterr().out == expected
    assert given == cards  # the collection itself is not reordered
    if names:  # equal names keep their order
        boxes = [c for c in sorted(given, key=lambda c: c.__name__) if c.__name__ == "BoxCard"]
        assert [c.tag for c in boxes] == [1, 4]


def test_help_cards_lists_what_the_package_finds(tmp_path):
    names = sorted(card.__name__ for card in quorvel.types.get_available_cards())
    done = run_cli("help", "cards", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"Available card types ({len(names)}):\n\n" + "".join(f"  {n}\n" for n in names)


def test_help_cards_without_names_fails_after_the_count(monkeypatch, capsys):
    monkeypatch.setattr(quorvel.types, "get_available_cards", lambda: [object(), object()])
    with pytest.raises(AttributeError):
        cli.handle_help("cards")
    assert capsys.readouterr().out == "Available card types (2):\n\n"


# -- the web command -------------------------------------------------------------

WEB_APP = """\
    class Page:
        fields = None

        def __str__(self):
            return "Page<ok>"


    class Bare:
        def __init__(self, tag):
            self.tag = tag

        def __str__(self):
            return f"Bare<{self.tag}>"

        def __format__(self, spec):  # the commands show str(), not format()
            return "formatted"


    class Watched:
        @property
        def fields(self):
            print("fields of the second page read")
            return None


    class FakeWeb:
        def __init__(self, pages):
            self.pages = {path: page for path, page in pages.items() if not isinstance(page, str)}


    good = FakeWeb({"/": Page(), "/alias": "/", "/b": Page()})
    empty = FakeWeb({})
    bad = FakeWeb({"/": Page(), "/x": Bare(1), "/w": Watched(), "/y": Bare(2)})
    no_pages = object()
    shown = Bare(3)
"""


@pytest.fixture
def web_tree(tmp_path):
    return write_tree(tmp_path / "tree", {"webapp.py": WEB_APP})


@pytest.mark.parametrize("args, status, stdout", [
    (["webapp:good", "lint"], 0,
     "Linting web application...\nAll pages have fields attribute\nLint completed successfully\n"),
    (["webapp:empty", "lint"], 0,
     "Linting web application...\nAll pages have fields attribute\nLint completed successfully\n"),
    (["webapp:bad", "lint"], 1, "Linting web application...\nError: Page Bare<1> has no fields attribute\n"),
])
def test_web_lint(tmp_path, web_tree, args, status, stdout):
    done = run_cli("web", *args, cwd=tmp_path, paths=[web_tree])
    assert (done.returncode, done.stdout) == (status, stdout), done.stderr


@pytest.mark.parametrize("reference, shown", [
    ("webapp:no_pages", "<object object at 0x"),
    ("webapp:shown", "Bare<3>\n"),
    ("web-app:shown", "Bare<3>\n"),  # any name the import system takes
])
def test_web_load_reports_any_object(tmp_path, web_tree, reference, shown):
    (web_tree / "web-app.py").write_text((web_tree / "webapp.py").read_text())
    done = run_cli("web", reference, cwd=tmp_path, paths=[web_tree])
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Web application loaded: " + shown)


def test_web_with_the_real_server(tmp_path):
    try:
        import quorvel.rapidsite  # noqa: F401
    except ImportError:
        pytest.skip("the server module is not built")
    tree = write_tree(tmp_path / "tree", {"realapp.py": """\
        from quorvel.async_page import AsyncPage
        from quorvel.rapidsite import Web


        class Home(AsyncPage):
            pass


        web = Web({"/": Home(), "/home": "/"}, disable_serving=True, serving_url="http://127.0.0.1:3000")
    """})
    done = run_cli("web", "realapp:web", cwd=tmp_path, paths=[tree])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith("Web application loaded: <quorvel.rapidsite.Web object at 0x")
    done = run_cli("web", "realapp:web", "lint", cwd=tmp_path, paths=[tree])
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(
        "Linting web application...\nAll pages have fields attribute\nLint completed successfully\n")


# -- bad input ----------------------------------------------------------------------

BAD_INPUT_TREE = {
    "webapp.py": WEB_APP,
    "home.py": """\
        from quorvel.async_page import AsyncPage


        class Home(AsyncPage):
            def __init__(self):
                super().__init__()


        class NeedsTag(AsyncPage):
            def __init__(self, tag):
                super().__init__()


        class Tree:
            def children(self):
                raise LookupError


        class Shy:
            def __str__(self):
                raise ValueError("not shown")


        class BrokenTree(AsyncPage):
            def __init__(self):
                super().__init__()
                self.fields = Tree()


        not_a_page = object()
        shy = Shy()
    """,
    "fails.py": "raise RuntimeError('failed\\non two lines')\n",
    "unparsable.py": "def f(:\n",
    "needs_dependency.py": "import no_such_dependency_xyz\n",
    "odd_failure.py": """\
        class Odd(Exception):
            def __str__(self):
                raise ValueError


        raise Odd
    """,
}


def python_files(tree):
    return {path: path.read_bytes() for path in tree.rglob("*.py")}


# (arguments, the one "Error: ..." line or its start before "...", {tree} for the tree's path)
BAD_INPUTS = [
    (["page", "home:Home", "add"], "Error: Say what to add, e.g. quorvel page home:Home add ajax on_search_ajax"),
    (["web", "webapp"], "Error: Invalid reference 'webapp': expected module:attribute, e.g. myapp:app"),
    (["web", "webapp:good:x", "lint"], "Error: Invalid reference 'webapp:good:x': expected module:attribute, "
                                       "e.g. myapp:app"),
    (["web", "webapp:"], "Error: Invalid reference 'webapp:': expected module:attribute, e.g. myapp:app"),
    (["web", ":good"], "Error: Invalid reference ':good': expected module:attribute, e.g. myapp:app"),
    (["page", "home", "view"], "Error: Invalid reference 'home': expected module:attribute, e.g. myapp:HomePage"),
    (["page", "home:Home:x", "add", "ajax", "on_x_ajax"], "Error: Invalid reference 'home:Home:x': expected "
                                                          "module:attribute, e.g. myapp:HomePage"),
    (["web", "nosuchmodule:web"],
     "Error: Could not import nosuchmodule: ModuleNotFoundError: No module named 'nosuchmodule'"),
    (["web", "../webapp:good"], "Error: Could not import ../webapp: TypeError: the 'package' argument is required "
                                "to perform a relative import for '../webapp'"),
    (["web", "fails:app"], "Error: Could not import fails: RuntimeError: failed on two lines "
                           "({tree}/fails.py, line 1)"),
    (["web", "unparsable:app", "lint"], "Error: Could not import unparsable: SyntaxError: ..."),
    (["page", "fails:Home", "view"], "Error: Could not import fails: RuntimeError: failed on two lines "
                                     "({tree}/fails.py, line 1)"),
    (["web", "odd_failure:app"], "Error: Could not import odd_failure: Odd: <exception str() failed> "
                                 "({tree}/odd_failure.py, line 6)"),
    (["page", "needs_dependency:Home"], "Error: Could not import needs_dependency: ModuleNotFoundError: No module "
                                        "named 'no_such_dependency_xyz' ({tree}/needs_dependency.py, line 1)"),
    (["web", "webapp:missing"], "Error: Could not load webapp:missing: AttributeError: module 'webapp' has no "
                                "attribute 'missing'"),
    (["page", "home:Nope", "view"], "Error: Could not load home:Nope: AttributeError: module 'home' has no "
                                    "attribute 'Nope'"),
    (["web", "home:shy"], "Error: Could not show home:shy: ValueError: not shown ({tree}/home.py, line 21)"),
    (["web", "webapp:no_pages", "lint"], "Error: Could not lint webapp:no_pages: AttributeError: 'object' object "
                                         "has no attribute 'pages'"),
    (["page", "home:NeedsTag", "view"], "Error: Could not construct page home:NeedsTag: TypeError: "
                                        "NeedsTag.__init__() missing 1 required positional argument: 'tag'"),
    (["page", "home:BrokenTree", "view"], "Error: Could not view page home:BrokenTree: LookupError "
                                          "({tree}/home.py, line 16)"),
    (["page", "home:not_a_page"], "Error: Could not run page home:not_a_page: AttributeError: 'object' object "
                                  "has no attribute 'debug'"),
]


@pytest.mark.parametrize("argv, error", BAD_INPUTS, ids=[" ".join(argv) for argv, _ in BAD_INPUTS])
def test_bad_input_ends_in_one_error_line_and_changes_no_file(tmp_path, argv, error):
    tree = write_tree(tmp_path / "tree", BAD_INPUT_TREE)
    before = python_files(tree)
    done = run_cli(*argv, cwd=tree, paths=[tree])
    lines = done.stdout.splitlines()
    assert (done.returncode, done.stderr) == (1, ""), done.stderr
    assert [line for line in lines if line.startswith("Error: ")] == lines[-1:]
    error = error.format(tree=tree)
    if error.endswith("..."):
        assert lines[-1].startswith(error[:-3]), lines[-1]
    else:
        assert lines[-1] == error
    assert python_files(tree) == before


# The handler's name is checked and written as given, and printed on an output
# whose encoding may not hold it (an ASCII terminal; a name from an argument
# that is not UTF-8, which Python holds as a lone surrogate).
@pytest.mark.parametrize("encoding, name, status, line", [
    ("ascii", "on_caf\u00e9", 1, "Error: Invalid handler name 'on_caf\\xe9': the attribute and the handler would both "
                                 "be named 'on_caf\\xe9' (use a name ending in _ajax, e.g. on_caf\\xe9_ajax)"),
    ("ascii", "on_caf\u00e9_ajax", 0, "  Attribute: on_caf\\xe9_ajax"),
    ("utf-8", "on\udcff_ajax", 1, "Error: Invalid handler name 'on\\udcff_ajax': 'on\\udcff_ajax' is not a Python "
                                  "identifier"),
])
def test_names_the_output_cannot_hold_are_printed_escaped(tmp_path, encoding, name, status, line):
    tree = write_tree(tmp_path / "tree", BAD_INPUT_TREE)
    before = (tree / "home.py").read_bytes()
    done = run_cli("page", "home:Home", "add", "ajax", name, cwd=tree, env={"PYTHONIOENCODING": encoding})
    assert (done.returncode, done.stderr) == (status, ""), done.stderr
    assert line in done.stdout.splitlines()
    assert ((tree / "home.py").read_bytes() == before) == (status == 1)
