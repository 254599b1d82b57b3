# Types for the stub of quorvel.fields.common.pictureslot (see scripts/gen-stubs.py).
from typing import Any

from PIL import Image


class PictureslotCard:
    def generate(self) -> dict[str, Any]: ...

    def create_update_event(self, src: str | None) -> dict[str, Any]: ...

    def get_supported_events(self) -> list[str]: ...

    def pil2src(cls, im: Image.Image) -> str: ...


def pimage(src: str | None, sx: dict[str, Any] | None = ..., name: str | None = ...) -> PictureslotCard: ...
