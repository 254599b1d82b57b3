"""The README's quickstart is examples/quickstart.py, word for word, and it
works: the page renders, the AJAX button answers, and a submitted form greets
and pushes a toast over Socket.IO to a connected client."""

import asyncio
import pathlib
import re

from browserkit import serve

ROOT = pathlib.Path(__file__).resolve().parent.parent
QUICKSTART = ROOT / "examples" / "quickstart.py"


def test_readme_opens_with_the_quickstart():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    block = re.search(r"```python\n(.*?)```", readme, re.S)
    assert block and block.group(1) == QUICKSTART.read_text(encoding="utf-8")
    assert readme.index(block.group(0)) < readme.index("scripts/demo") < readme.index("scripts/test")


SCRIPT = f"""
import runpy, sys
runpy.run_path({str(QUICKSTART)!r})["web"].run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
"""


def test_quickstart_serves_its_page(tmp_path):
    import httpx
    import socketio

    async def scenario(url):
        received = asyncio.Queue()
        client = socketio.AsyncClient()
        client.on("quortoast_events", lambda data: received.put_nowait(data))
        await client.connect(url, transports=["websocket"])
        try:
            async with httpx.AsyncClient(base_url=url) as http:
                content = (await http.get("/api/content//")).json()
                assert content["card"] == "BoxCard"
                answer = await http.post("/api/ajax_content//on_count", data={"who": " Ada "})
                assert answer.json() == "3 letters"
                posted = await http.post("/api/process//", files={"who": (None, "Ada")})
                assert posted.status_code == 303 and posted.headers["location"] == "/"
                page = (await http.get("/api/content//")).text
                assert "Hello, Ada!" in page
            toast = await asyncio.wait_for(received.get(), 10)
            assert toast == {"event": "toast", "data": {"message": "Ada was greeted", "type": None,
                                                        "transition": None, "position": "bottom-right", "sx": None}}
        finally:
            await client.disconnect()

    with serve(SCRIPT, tmp_path) as url:
        asyncio.run(scenario(url))
