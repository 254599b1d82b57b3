"""The README as a reader uses it: it opens with how to install and a
complete quickstart; every Python block that is not marked as a fragment
runs as written (a server on a free port instead of 8008, answering real
requests); its Centrifugo configuration holds what the server and the
browsers need; its Developing commands work in a fresh environment; and the
behaviours its examples show are what the code does."""

import asyncio
import inspect
import itertools
import json
import os
import pathlib
import re
import runpy
import shlex
import socket
import subprocess
import sys

import httpx
import jwt
import pytest
import socketio
from fastapi.testclient import TestClient

import readmekit
from browserkit import serve
from test_realtime import StandIn

import quorvel
from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = readmekit.README.read_text(encoding="utf-8")
PACKAGE = pathlib.Path(quorvel.__file__).resolve().parent


def test_readme_opens_with_install_then_the_quickstart_then_the_commands():
    quickstart = readmekit.blocks()[0]
    assert quickstart.text == (ROOT / "examples" / "quickstart.py").read_text(encoding="utf-8")
    fence = README.index("```python\n" + quickstart.text)
    assert (README.index("\n    python3 -m pip install .") < fence
            < README.index("\n    scripts/demo\n") < README.index("\n    scripts/test\n")
            < README.index("\n    scripts/dev-build"))


# -- the Centrifugo configuration ----------------------------------------------------

# Where each Centrifugo version reads the settings this system needs (its
# documentation's layouts: v6 nests them, v5 keeps them at the top level).
CENTRIFUGO_SETTINGS = {
    "v6": {"token key": ("client", "token", "hmac_secret_key"), "api key": ("http_api", "key"),
           "allowed origins": ("client", "allowed_origins"),
           "client subscriptions": ("channel", "without_namespace", "allow_subscribe_for_client")},
    "v5": {"token key": ("token_hmac_secret_key",), "api key": ("api_key",),
           "allowed origins": ("allowed_origins",), "client subscriptions": ("allow_subscribe_for_client",)},
}


def centrifugo_settings(version):
    """The settings of the README's configuration block for `version` (the
    v6 one is the block with an `http_api` section)."""
    configs = [json.loads(block.text) for block in readmekit.blocks(languages=("json",))]
    config = next(c for c in configs if ("http_api" in c) == (version == "v6"))
    settings = {}
    for name, path in CENTRIFUGO_SETTINGS[version].items():
        value = config
        for key in path:
            value = value[key]
        settings[name] = value
    return settings


@pytest.mark.parametrize("version", CENTRIFUGO_SETTINGS)
def test_centrifugo_configuration_admits_the_browsers(version):
    """Centrifugo refuses a browser from an origin it does not list and, by
    default, every subscription a client asks for itself (the frontend's
    are all such); both versions' blocks carry the same keys, which the
    servers of `live.py` are run with."""
    settings = centrifugo_settings(version)
    assert settings["client subscriptions"] is True
    assert "http://127.0.0.1:8008" in settings["allowed origins"]  # where the README serves its pages
    assert "*" not in settings["allowed origins"]
    assert {settings["token key"], settings["api key"]} == {centrifugo_settings("v6")[name]
                                                            for name in ("token key", "api key")}
    assert len(settings["token key"].encode()) >= 32  # an HS256 key PyJWT does not warn about


# -- every program of the README, run ---------------------------------------------

# Runs a saved README program as its reader would, on the port given instead
# of 8008, beside the programs it imports.
LAUNCH = r'''
import os, re, sys
port, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as source:
    code = re.sub(r"\b8008\b", port, source.read())
sys.argv = [path]
sys.path.insert(0, os.path.dirname(path))
exec(compile(code, path, "exec"), {"__name__": "__main__", "__file__": path})
'''


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """The README's programs saved in one folder, as a reader saves them."""
    return readmekit.write_programs(tmp_path_factory.mktemp("readme"))


class Servers:
    """Starts a saved program as a server, as often as a scenario asks."""

    def __init__(self, path, folder):
        self.path, self.folder, self.count = path, folder, itertools.count()

    def __call__(self, env=None):
        folder = self.folder / f"server{next(self.count)}"
        folder.mkdir()
        return serve(LAUNCH, folder, str(self.path), ready="/", env=env)


async def first_toast(listen, greetings):
    """The first toast that a Socket.IO client on `listen` hears while the
    quickstart's form is posted as each (server, name) of `greetings`."""
    heard = asyncio.Queue()
    client = socketio.AsyncClient()
    client.on("quortoast_events", lambda data: heard.put_nowait(data))
    await client.connect(listen, transports=["websocket"])
    try:
        async with httpx.AsyncClient() as http:
            for url, name in greetings:
                posted = await http.post(url + "/api/process//", files={"who": (None, name)})
                assert posted.status_code == 303 and posted.headers["location"] == "/"
        return await asyncio.wait_for(heard.get(), 10)
    finally:
        await client.disconnect()


def toast(message):
    return {"event": "toast", "data": {"message": message, "type": None, "transition": None,
                                       "position": "bottom-right", "sx": None}}


def quickstart_works(url, debug=False):
    """The page renders, the AJAX button answers, the form greets and pushes
    a toast over Socket.IO; a handler that fails answers 500, with its
    traceback in debug mode only."""
    assert httpx.get(url + "/api/content//").json()["card"] == "BoxCard"
    assert httpx.post(url + "/api/ajax_content//on_count", data={"who": " Ada "}).json() == "3 letters"
    assert asyncio.run(first_toast(url, [(url, "Ada")])) == toast("Ada was greeted")
    assert "Hello, Ada!" in httpx.get(url + "/api/content//").text
    # "who" twice reaches on_count as a list, which has no strip()
    failed = httpx.post(url + "/api/ajax_content//on_count", data={"who": ["Ada", "Bo"]})
    assert failed.status_code == 500 and ("Traceback" in failed.text) == debug


def quickstart(servers):
    with servers() as url:
        quickstart_works(url)


def debug(servers):
    with servers() as url:
        quickstart_works(url, debug=True)


def limits(servers):
    with servers() as url:
        quickstart_works(url)
        assert httpx.get(url + "/api/content//", headers={"X-Long": "x" * 4000}).status_code == 200
        # a client still sending its request head at 8 KiB (uvicorn's own
        # bound is 16 KiB) is answered 400 and let go
        host, port = url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=10) as slow:
            slow.sendall(b"GET /api/content// HTTP/1.1\r\nHost: x\r\nX-Long: " + b"x" * 12000)
            assert slow.recv(100).startswith(b"HTTP/1.1 400 ")


def live(servers):
    """Two processes of one program, set up with the keys of the README's
    Centrifugo configuration, publish through one Centrifugo API with its API
    key, and give browsers connection tokens that its token key verifies."""
    settings = centrifugo_settings("v6")
    with StandIn() as centrifugo:
        env = {"CENTRIFUGO_API": centrifugo.url + "/api", "CENTRIFUGO_API_KEY": settings["api key"],
               "CENTRIFUGO_SECRET": settings["token key"]}
        with servers(env) as first, servers(env) as second:
            for url, news in ((first, "from the first"), (second, "from the second")):
                reply = httpx.post(url + "/api/process//", files={"news": (None, news)})
                assert reply.status_code == 303
                token = httpx.get(url + "/api/centrifuge/gen_token").json()["token"]
                claims = jwt.decode(token, settings["token key"], algorithms=["HS256"])
                assert claims["sub"] and claims["exp"] > claims["iat"]
    assert [(path, key, body) for _, path, key, body in centrifugo.records] == [
        ("/api/publish", settings["api key"], {"channel": "quortoast_events_None", "data": toast(news)})
        for news in ("from the first", "from the second")]


def frontend(servers):
    with servers() as url:
        page = httpx.get(url + "/")
        assert page.status_code == 200 and "<html" in page.text


SCENARIOS = {"quickstart.py": quickstart, "debug.py": debug, "limits.py": limits, "live.py": live}


@pytest.mark.parametrize("block", readmekit.programs(), ids=lambda block: block.name)
def test_readme_program_runs_as_written(block, saved, tmp_path):
    path = saved[block.name]
    if re.search(r"\brun\(", block.text):  # a server: what it serves answers
        scenario = SCENARIOS.get(block.name) or (quickstart if "from quickstart import" in block.text
                                                 else frontend)
        scenario(Servers(path, tmp_path))
        return
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(PACKAGE.parent), str(path.parent), os.environ.get("PYTHONPATH")])))
    if "Weightstore(" in block.text:
        # the checkpoint cache holds resnet.pt, as after the first download
        torch = pytest.importorskip("torch")
        cache = tmp_path / "torch" / "checkpoints"
        cache.mkdir(parents=True)
        torch.save({"module.fc.weight": torch.zeros(2, 2)}, cache / "resnet.pt")
        env["TORCH_HOME"] = str(tmp_path / "torch")
    proc = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr


# -- what the README warns of, against the code ----------------------------------

def program_class(saved, name):
    """The class `name` as the README program that defines it makes it."""
    program = next(path for path in saved.values() if f"class {name}(" in path.read_text(encoding="utf-8"))
    return runpy.run_path(str(program))[name]


def sid_is_taken_as_given(saved):
    class Recorder:
        def __init__(self):
            self.emitted = []

        async def emit(self, event, data, to=None):
            self.emitted.append((event, data["data"]["message"], to))

    page = program_class(saved, "CountPage")()
    page.io = Recorder()
    client = TestClient(Web({"/": page}).get_app())
    answer = client.post("/api/ajax_content//count_for_one", data={"text": "abc"},
                         headers={"X-Quorvel-Sid": "another-browser"})
    assert answer.json() == "3 letters"
    assert page.io.emitted == [("quortoast_events", "3 letters", "another-browser")]


def any_site_reads_answers(saved):
    for origins, allowed in ((["*"], "https://elsewhere.example"), (["https://app.example"], None)):
        client = TestClient(Web({"/": AsyncPage()}, enable_cors=True, cors_origins=origins).get_app())
        answer = client.get("/api/content//", headers={"Origin": "https://elsewhere.example",
                                                       "Cookie": "session=1"})
        assert answer.headers.get("access-control-allow-origin") == allowed
        assert answer.headers["access-control-allow-credentials"] == "true"


def language_is_english(saved):
    assert '<html lang="en">' in (PACKAGE / "build" / "index.html").read_text(encoding="utf-8")
    assert [name for name in inspect.signature(Web).parameters if "lang" in name] == []


def one_page_one_path(saved):
    page = program_class(saved, "HelloPage")()
    quoted = re.search(r"`ValueError: (Duplicate AJAX members[^`]*)`", " ".join(README.split())).group(1)
    with pytest.raises(ValueError) as refused:
        Web({"/": page, "/start": page})
    assert str(refused.value) == quoted
    assert Web({"/": page, "/start": "/"}).aliases == {"/": ["/start"]}


def gallery_is_not_in_the_wheel(saved):
    assert (ROOT / "examples" / "gallery.py").is_file()
    assert [p for p in PACKAGE.rglob("*") if p.stem in ("gallery", "demo_app")] == []


@pytest.mark.parametrize("check", [sid_is_taken_as_given, any_site_reads_answers, language_is_english,
                                   one_page_one_path, gallery_is_not_in_the_wheel],
                         ids=["sid", "cors", "language", "two-paths", "gallery"])
def test_what_the_readme_warns_of_holds(check, saved):
    check(saved)


def test_beyond_one_process_each_has_its_own_pages_and_sockets(saved, tmp_path):
    servers = Servers(saved["quickstart.py"], tmp_path)
    with servers() as first, servers() as second:
        # the greeting stays on the page of the process that ran on_submit
        httpx.post(first + "/api/process//", files={"who": (None, "Ada")})
        assert "Hello, Ada!" in httpx.get(first + "/api/content//").text
        assert "Hello, Ada!" not in httpx.get(second + "/api/content//").text

        # a browser on the first process hears its own process's toast, not
        # the one the second process emitted before it
        assert asyncio.run(first_toast(first, [(second, "Bo"), (first, "Cy")])) == toast("Cy was greeted")


# -- the Developing commands, in a fresh environment -----------------------------------

def developing_commands():
    """The command lines of the README's Developing section, comments dropped."""
    section = README.split("\n## Developing\n", 1)[1].split("\n## ", 1)[0]
    return [shlex.split(line, comments=True) for line in section.splitlines() if line.startswith("    ")]


def test_developing_commands_work_in_a_fresh_environment(tmp_path):
    """The Developing commands, in order, in a fresh virtual environment that
    holds pip alone: the build finds nanobind, CMake and ninja and is
    configured (ninja's dry run, so nothing is compiled), and pytest starts
    with the suite's conftest imported."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    env = {name: value for name, value in os.environ.items() if name not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{env['PATH']}",
               BUILD_DIR=str(tmp_path / "build"))
    commands = developing_commands()
    assert ["scripts/dev-build"] in [words[:1] for words in commands]
    for words in commands:
        assignments = list(itertools.takewhile(lambda word: re.fullmatch(r"\w+=.*", word), words))
        command = words[len(assignments):]
        # asked besides: ninja's dry run of the build, pytest's version
        extra = ["-n"] if command[0] == "scripts/dev-build" else ["--version"] if "pytest" in command else []
        proc = subprocess.run(command + extra, cwd=ROOT, capture_output=True, text=True,
                              env=dict(env, **dict(word.split("=", 1) for word in assignments)), timeout=900)
        assert proc.returncode == 0, (words, proc.stdout[-3000:], proc.stderr[-3000:])
