-- wrk script: the request target and Host come from the environment, so the
-- same script drives the origin directly (BENCH_TARGET=/1k) and every proxy
-- (BENCH_TARGET=http://127.0.0.1:ORIGIN/1k, absolute form).
wrk.method = "GET"
wrk.path = os.getenv("BENCH_TARGET") or "/"
wrk.headers["Host"] = os.getenv("BENCH_HOST") or "127.0.0.1"
