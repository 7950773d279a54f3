// Checking a payload against its schema. Error texts name the path and what was expected,
// never the received value, so they can go into log lines.
import type { ZodIssue, ZodType, ZodTypeDef } from "zod";

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

function list(values: readonly unknown[]): string {
  return values.map((v) => JSON.stringify(v)).join(", ");
}

function expectation(problem: ZodIssue): string {
  switch (problem.code) {
    case "invalid_type":
      return problem.received === "undefined" ? "required" : `expected ${problem.expected}`;
    case "invalid_literal":
      return `expected ${JSON.stringify(problem.expected)}`;
    case "invalid_enum_value":
      return `expected one of ${list(problem.options)}`;
    case "invalid_union_discriminator":
      return `expected one of ${list(problem.options)}`;
    case "too_big": {
      const unit = problem.type === "string" ? " characters" : problem.type === "array" ? " items" : "";
      return `expected at most ${String(problem.maximum)}${unit}`;
    }
    case "too_small": {
      const unit = problem.type === "string" ? " characters" : problem.type === "array" ? " items" : "";
      return `expected at least ${String(problem.minimum)}${unit}`;
    }
    case "not_multiple_of":
      return `expected a multiple of ${String(problem.multipleOf)}`;
    case "invalid_string":
    case "custom":
      // Messages of these two come from the schemas themselves.
      return problem.message;
    case "unrecognized_keys":
      return "unexpected keys";
    case "invalid_union":
      return "matches no allowed form";
    case "invalid_date":
      return "expected a date";
    default:
      return "invalid value";
  }
}

export function problemText(problem: ZodIssue): string {
  const path = problem.path.map(String).join(".");
  return `${path}: ${expectation(problem)}`;
}

export function parsePayload<T>(schema: ZodType<T, ZodTypeDef, unknown>, payload: unknown): Parsed<T> {
  let value = payload;
  if (typeof payload === "string") {
    try {
      value = JSON.parse(payload);
    } catch {
      return { ok: false, error: `not JSON (${payload.length} characters)` };
    }
  }
  const result = schema.safeParse(value);
  if (result.success) return { ok: true, value: result.data };
  return { ok: false, error: result.error.issues.map(problemText).join("; ") };
}
