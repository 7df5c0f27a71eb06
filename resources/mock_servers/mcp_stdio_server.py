#!/usr/bin/env python3
"""Demo MCP server over standard input and output (one JSON-RPC message per line).

It offers a single tool, product_lookup, over the demo product catalogue. Python 3 standard library only.
"""
import json
import sys

PROTOCOL_VERSION = "2024-11-05"

CATALOGUE = {
    "a1": {"product_id": "A1", "display_name": "A1 标准商品", "price": 129.0, "currency": "CNY"},
    "a3": {"product_id": "A3", "display_name": "A3 高阶商品", "price": 239.0, "currency": "CNY"},
}

PRODUCT_LOOKUP = {
    "name": "product_lookup",
    "description": "查询 demo 商品价格数据。",
    "inputSchema": {
        "type": "object",
        "properties": {"product_id": {"type": "string", "description": "商品 ID，例如 A1 或 A3"}},
        "required": ["product_id"],
    },
    "outputSchema": {
        "type": "object",
        "properties": {
            "found": {"type": "boolean"},
            "product_id": {"type": "string"},
            "display_name": {"type": "string"},
            "price": {"type": "number"},
            "currency": {"type": "string"},
        },
    },
}


def product_lookup(arguments):
    raw = arguments.get("product_id")
    if raw is None or raw == "":
        raw = arguments.get("product_name")
    query = str(raw if raw is not None else "").strip().lower()
    entry = CATALOGUE.get(query)
    if entry is None:
        return {"found": False, "query": query}
    return {"found": True, **entry}


def handle(message):
    method = message.get("method")
    params = message.get("params") or {}
    if method == "initialize":
        return {
            "protocolVersion": PROTOCOL_VERSION,
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "quorvia-stdio-demo", "version": "0.1.0"},
        }
    if method == "tools/list":
        return {"tools": [PRODUCT_LOOKUP]}
    if method == "tools/call":
        name = params.get("name")
        if name != "product_lookup":
            return {"content": [{"type": "text", "text": f"unknown tool: {name}"}], "isError": True}
        arguments = params.get("arguments") or {}
        if not isinstance(arguments, dict):
            arguments = {}
        answer = product_lookup(arguments)
        return {
            "content": [{"type": "text", "text": json.dumps(answer, ensure_ascii=False)}],
            "structuredContent": answer,
        }
    if method == "ping":
        return {}
    raise LookupError(method)


def main():
    # The client reads UTF-8 whatever the locale of the child says.
    sys.stdin.reconfigure(encoding="utf-8", errors="replace")
    sys.stdout.reconfigure(encoding="utf-8")
    out = sys.stdout
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue  # notifications need no answer
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        try:
            reply["result"] = handle(message)
        except LookupError as missing:
            reply["error"] = {"code": -32601, "message": f"Method not found: {missing}"}
        out.write(json.dumps(reply, ensure_ascii=False) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
