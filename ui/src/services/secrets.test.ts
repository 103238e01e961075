import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { AIS_SERVICE, SECRET_SPECS } from './secrets';

describe('the AIS stream service name', () => {
  it('is the one the host writes in its own messages', () => {
    const header = readFileSync(fileURLToPath(new URL('../../../host/src/ais/ais.hpp', import.meta.url)), 'utf8');
    const hostName = /ais_service\s*=\s*"([^"]+)"/.exec(header)?.[1];
    expect(hostName).toBe(AIS_SERVICE);
  });

  it('labels the stream key', () => {
    expect(SECRET_SPECS.find((s) => s.name === 'aisstream.key')?.label).toBe(`${AIS_SERVICE} API key`);
  });
});
