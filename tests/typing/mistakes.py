"""Deliberate mistakes in using quorvel, for the type checkers.

Each line ending in ``# error: TEXT`` holds one mistake: every checker must
report an error on that line whose message quotes TEXT (``"TEXT"``).  Every
other line is correct use that the checkers must accept.
"""

from dataclasses import dataclass
from typing import Annotated

from fastapi import Header, UploadFile

from quorvel.async_page import AsyncPage
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.hub.checkpoint.weightstore import Weightstore
from quorvel.hub.svgpil import Linework as lw
from quorvel.rapidsite import Web
from quorvel.types import ParsedQuorField, RawQuorField


@dataclass
class TitledBox(BoxCard):
    title: str = ""


class Page(AsyncPage):
    def __init__(self) -> None:
        super().__init__()
        self.feed = PulsefeedCard("feed", use_socketio_support=True)
        self.fields = BoxCard(SequenceCard([TupleCard("who", [str]), FileCard("photo", optional=True), self.feed]),
                              sx={"padding": "8px"})
        self.other = BoxCard(SequenceCard([]), padding=3)  # error: padding

    async def on_submit(self, values: dict) -> str:
        toast = self.feed.create_toast_event("greeted", alert_type="success")
        await self.io.emit("quortoast_feed", toast)
        await self.io.emit("quortoast_feed", toast, to="a-session-id")
        await self.io.emit("quortoast_feed", toast, too="a-session-id")  # error: too
        self.feed.create_toast_event(42)  # error: create_toast_event
        self.feed.create_toast_event("greeted", alert_type="fatal")  # error: alert_type
        return "/"


class TypedPage(AsyncPage):
    is_typed = True

    # a marker as the default of an annotated parameter stands for the field's value
    async def count(self, text: str = RawQuorField(""), limit: int = RawQuorField(10, alias="n"),
                    photo: UploadFile = ParsedQuorField(),
                    sid: Annotated[str | None, Header(alias="X-Quorvel-Sid")] = None) -> str:
        return f"{len(text[:limit])} letters, {photo.filename}, for {sid}"

    async def miscount(self, limit: int = RawQuorField("")) -> None: ...  # error: int

    async def misnamed(self, text: str = RawQuorField("", alias=3)) -> None: ...  # error: RawQuorField


w = Web({"/": Page(), "/home": "/"}, name="mistakes")
pages: dict[str, AsyncPage | str] = {"/": TypedPage(), "/typed": "/"}
Web(pages, use_centrifuge_support=True, centrifuge_url="http://127.0.0.1:8000/api")
Web({"/": Page})  # error: AsyncPage | str
w.runn(port="8008")  # error: runn
w.run(port="8008")  # error: port
w.run(host="127.0.0.1", port=8008, debug=False)
w.get_app().routez  # error: routez
BoxCard()  # error: child
ProgressCard("bar", progress="30")  # error: progress
TitledBox(SequenceCard([]), title="A box")
TitledBox(SequenceCard([]), titel="A box")  # error: titel
TupleCard("who", str)  # error: type[str]
FileCard(123)  # error: str | None
SequenceCard([]).generate().append(1)  # error: append

store = Weightstore("m.pt", url="https://example.org/m.pt")
store.download().decode()  # error: decode
Weightstore("m.pt", url=5)  # error: url

image = lw.new((100, 100)).rotate(45).scale(2, anchor=(10, 20))
left, top, width, height = image.get_bounding_box()
image.rotate("45")  # error: rotate
