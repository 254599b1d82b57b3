# Types for the stub of quorvel.fields.common.onboarding (see scripts/gen-stubs.py).
from typing import Any


class OnboardingStep:
    def to_dict(self, encode_json: bool = ...): ...


class OnboardingCard:
    def generate(self) -> dict[str, Any]: ...
