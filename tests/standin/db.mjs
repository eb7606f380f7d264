// In-memory tables with row-level visibility and change notifications (for the realtime
// module). Kept per run; reset() empties them.
import { EventEmitter } from 'node:events';

// Table definitions: primary key, columns, and who may see / write a row.
// `owner` names the column holding the owning user's id (row-level security for the
// "authenticated" role); `public` tables are readable by everyone.
export const TABLES = {
  users: { pk: 'id', owner: 'id', columns: ['id', 'email', 'created_at', 'updated_at'], insert: false },
  user_data: { pk: 'user_id', owner: 'user_id', columns: ['user_id', 'bucket', 'updated_at'], insert: true },
  user_metrics: { pk: 'user_id', owner: 'user_id', columns: ['user_id', 'metrics', 'updated_at'], insert: true },
  feedback: { pk: 'id', owner: 'user_id', columns: ['id', 'user_id', 'satisfaction', 'message', 'created_at'], insert: false },
  app_release_config: {
    pk: 'id',
    public: true,
    columns: ['id', 'server_down', 'min_version', 'updated_at'],
    insert: false,
  },
};

export class Db extends EventEmitter {
  constructor() {
    super();
    this.reset();
  }

  reset() {
    this.tables = {};
    for (const name of Object.keys(TABLES)) this.tables[name] = [];
    this.tables.app_release_config.push({
      id: 1,
      server_down: false,
      min_version: null,
      updated_at: new Date().toISOString(),
    });
  }

  has(table) {
    return Object.prototype.hasOwnProperty.call(TABLES, table);
  }

  rows(table) {
    return this.tables[table];
  }

  // Whether `role`/`uid` may see the row (row-level security).
  visible(table, row, { role, uid }) {
    const def = TABLES[table];
    if (role === 'service_role') return true;
    if (def.public) return true;
    if (role !== 'authenticated' || !uid) return false;
    return def.owner ? row[def.owner] === uid : false;
  }

  find(table, pkValue) {
    const pk = TABLES[table].pk;
    return this.tables[table].find((r) => String(r[pk]) === String(pkValue));
  }

  insert(table, row) {
    const copy = structuredClone(row);
    this.tables[table].push(copy);
    this.emit('change', { table, type: 'INSERT', record: copy, old_record: null });
    return copy;
  }

  update(table, row, changes) {
    const old = structuredClone(row);
    Object.assign(row, structuredClone(changes));
    this.emit('change', { table, type: 'UPDATE', record: structuredClone(row), old_record: old });
    return row;
  }

  upsert(table, row) {
    const pk = TABLES[table].pk;
    const existing = row[pk] !== undefined ? this.find(table, row[pk]) : undefined;
    return existing ? this.update(table, existing, row) : this.insert(table, row);
  }

  remove(table, row) {
    const list = this.tables[table];
    const i = list.indexOf(row);
    if (i < 0) return false;
    list.splice(i, 1);
    this.emit('change', { table, type: 'DELETE', record: null, old_record: structuredClone(row) });
    return true;
  }

  removeWhere(table, pred) {
    for (const row of [...this.tables[table]]) if (pred(row)) this.remove(table, row);
  }
}

// PostgREST-style filters: "col=op.value" query parameters.
const FILTER_OPS = new Set(['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'like', 'ilike', 'is', 'in']);
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns', 'or', 'and']);

export function parseFilters(query) {
  const filters = [];
  for (const [col, raw] of query.entries()) {
    if (RESERVED.has(col)) continue;
    let value = raw;
    let negate = false;
    if (value.startsWith('not.')) {
      negate = true;
      value = value.slice(4);
    }
    const dot = value.indexOf('.');
    const op = dot > 0 ? value.slice(0, dot) : '';
    if (!FILTER_OPS.has(op)) {
      return { error: { code: 'PGRST100', message: `"failed to parse filter (${raw})" (line 1, column 1)`, details: null, hint: null } };
    }
    filters.push({ col, op, value: value.slice(dot + 1), negate });
  }
  return { filters };
}

function likeToRegex(pattern, flags) {
  const esc = pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/[%*]/g, '.*').replace(/_/g, '.');
  return new RegExp(`^${esc}$`, flags);
}

function cmp(a, b) {
  if (typeof a === 'number' || typeof b === 'number') return Number(a) - Number(b);
  return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
}

export function rowMatches(row, filters) {
  return filters.every(({ col, op, value, negate }) => {
    const v = row[col];
    let ok;
    switch (op) {
      case 'eq': ok = v !== null && v !== undefined && String(v) === value; break;
      case 'neq': ok = v !== null && v !== undefined && String(v) !== value; break;
      case 'gt': ok = v !== null && v !== undefined && cmp(v, value) > 0; break;
      case 'gte': ok = v !== null && v !== undefined && cmp(v, value) >= 0; break;
      case 'lt': ok = v !== null && v !== undefined && cmp(v, value) < 0; break;
      case 'lte': ok = v !== null && v !== undefined && cmp(v, value) <= 0; break;
      case 'like': ok = typeof v === 'string' && likeToRegex(value, '').test(v); break;
      case 'ilike': ok = typeof v === 'string' && likeToRegex(value, 'i').test(v); break;
      case 'is':
        ok = value === 'null' ? v === null || v === undefined : String(v) === value;
        break;
      case 'in': {
        const list = value.replace(/^\(|\)$/g, '').split(',').map((s) => s.trim().replace(/^"|"$/g, ''));
        ok = v !== null && v !== undefined && list.includes(String(v));
        break;
      }
      default: ok = false;
    }
    return negate ? !ok : ok;
  });
}

// "select=a,b" → projection; "*" or absent keeps every column. Embedded resources are not served.
export function project(row, select) {
  if (!select || select.trim() === '*' || select.trim() === '') return structuredClone(row);
  const out = {};
  for (const part of select.split(',').map((s) => s.trim()).filter(Boolean)) {
    if (part === '*') return structuredClone(row);
    const [alias, col] = part.includes(':') ? part.split(':') : [part, part];
    const name = col.split('::')[0];
    out[alias] = row[name] === undefined ? null : structuredClone(row[name]);
  }
  return out;
}

export function unknownColumn(table, select, filters) {
  const cols = new Set(TABLES[table].columns);
  for (const f of filters) if (!cols.has(f.col)) return f.col;
  if (select && select.trim() !== '*') {
    for (const part of select.split(',').map((s) => s.trim()).filter(Boolean)) {
      if (part === '*') continue;
      const col = (part.includes(':') ? part.split(':')[1] : part).split('::')[0];
      if (!cols.has(col)) return col;
    }
  }
  return null;
}

export function applyOrder(rows, order) {
  if (!order) return rows;
  const keys = order.split(',').map((s) => {
    const [col, dir = 'asc'] = s.split('.');
    return { col, desc: dir === 'desc' };
  });
  return [...rows].sort((a, b) => {
    for (const k of keys) {
      const c = cmp(a[k.col] ?? '', b[k.col] ?? '');
      if (c !== 0) return k.desc ? -c : c;
    }
    return 0;
  });
}
