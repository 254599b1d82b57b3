"""Deliberate mistakes in using quorvel, for the type checkers.

Each line ending in ``# error: WORD`` holds one mistake: every checker must
report an error on that line whose message names WORD.  Every other line is
correct use that the checkers must accept.
"""

from dataclasses import dataclass

from quorvel.async_page import AsyncPage
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web


@dataclass
class TitledBox(BoxCard):
    title: str = ""


class Page(AsyncPage):
    def __init__(self) -> None:
        super().__init__()
        self.feed = PulsefeedCard("feed", use_socketio_support=True)
        self.fields = BoxCard(SequenceCard([TupleCard("who", [str]), self.feed]), sx={"padding": "8px"})
        self.other = BoxCard(SequenceCard([]), padding=3)  # error: padding

    async def on_submit(self, values: dict) -> str:
        toast = self.feed.create_toast_event("greeted", alert_type="success")
        await self.io.emit("quortoast_feed", toast)
        await self.io.emit("quortoast_feed", toast, to="a-session-id")
        await self.io.emit("quortoast_feed", toast, too="a-session-id")  # error: too
        self.feed.create_toast_event(42)  # error: create_toast_event
        self.feed.create_toast_event("greeted", alert_type="fatal")  # error: alert_type
        return "/"


w = Web({"/": Page(), "/home": "/"}, name="mistakes")
w.runn(port="8008")  # error: runn
w.run(port="8008")  # error: port
w.run(host="127.0.0.1", port=8008, debug=False)
BoxCard()  # error: child
ProgressCard("bar", progress="30")  # error: progress
TitledBox(SequenceCard([]), title="A box")
TitledBox(SequenceCard([]), titel="A box")  # error: titel
