from quorvel._main import *  # noqa: F401,F403
if __name__ == "__main__": raise SystemExit(main())  # noqa: E701,F405
