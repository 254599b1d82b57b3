"""Live events over Centrifugo in Chromium: the frontend asks the support
route, takes its token from the token route, connects to the socket address
made from the Centrifugo address, subscribes to the card's channel and
applies what is published there, and says so while the connection is lost.
The Centrifugo server is played by the test through Playwright's WebSocket
routing."""

import json
import os

import jwt
import pytest

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

from browserkit import CHROMIUM, chromium, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

SECRET = "frontend-test-secret-long-enough-for-hs256"
SOCKET = "ws://127.0.0.1:9/connection/websocket"

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.rapidsite import Web


class Room(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            TableCard("scores", rows=[["a", "1"]], use_centrifuge_support=True, centrifuge_channel="room"),
            TableCard("quiet", rows=[["q", "1"]], use_centrifuge_support=True),
        ])


Web({"/room": Room()}, use_centrifuge_support=True, centrifuge_url="http://127.0.0.1:9/api",
    centrifuge_api_key="key", centrifuge_hmac_secret=SECRET_TEXT).run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


def test_events_arrive_on_the_cards_channels(tmp_path):
    commands, sockets = [], []

    def centrifugo(ws):
        sockets.append(ws)
        def reply(frame):
            for line in filter(None, frame.split("\n")):
                command = json.loads(line)
                commands.append(command)
                if "connect" in command:
                    ws.send(json.dumps({"id": command["id"], "connect": {"client": "c1", "version": "6", "ping": 25, "pong": True}}))
                elif "subscribe" in command:
                    ws.send(json.dumps({"id": command["id"], "subscribe": {}}))
        ws.on_message(reply)

    with serve(APP.replace("SECRET_TEXT", repr(SECRET)), tmp_path) as base, sync_playwright() as p:
        browser = chromium(p)
        page = browser.new_page()
        page.route_web_socket(SOCKET, centrifugo)
        page.goto(base + "/room")
        page.wait_for_selector("#quorvel-root[data-live=ready]")
        channels = {"quoraddrow_scores_room", "quorinsertrow_scores_room", "quordelrow_scores_room", "quorclear_scores_room",
                    "quoraddrow_quiet_None", "quorinsertrow_quiet_None", "quordelrow_quiet_None", "quorclear_quiet_None"}
        expect(page.locator("[data-name=scores] tbody tr")).to_have_count(1)
        subscribed = lambda: {c["subscribe"]["channel"] for c in commands if "subscribe" in c}  # noqa: E731
        for _ in range(50):
            if subscribed() == channels:
                break
            page.wait_for_timeout(100)
        assert subscribed() == channels
        token = next(c["connect"]["token"] for c in commands if "connect" in c)
        assert set(jwt.decode(token, SECRET, algorithms=["HS256"])) == {"sub", "exp", "iat"}

        def publish(channel, event, data):
            sockets[0].send(json.dumps({"push": {"channel": channel, "pub": {"data": {"event": event, "data": data}}}}))

        publish("quoraddrow_scores_room", "addrow", {"row": ["b", "2"], "url": None})
        expect(page.locator("[data-name=scores] tbody tr")).to_have_count(2)
        publish("quordelrow_quiet_None", "delrow", {"idx": 0})
        expect(page.locator("[data-name=quiet] tbody tr")).to_have_count(0)
        assert page.locator("[data-name=scores] tbody tr").count() == 2
        # Centrifugo goes away: the page says so until the client is connected again
        note = page.get_by_role("region", name="Connection")
        expect(note).to_be_hidden()
        sockets[0].close()
        expect(note).to_contain_text("Live updates have stopped")
        expect(note).to_be_hidden(timeout=10_000)
        assert len(sockets) == 2
        browser.close()
