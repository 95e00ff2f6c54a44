raise RuntimeError("this loader refuses to load")
