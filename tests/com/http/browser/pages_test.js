// The pages of a running instance in headless Chromium: their scripts, forms
// and links as a person uses them.
//
//   node pages_test.js PORT PREFIX FIXTURE_DIR OTHER_ORIGIN
//
// PORT and PREFIX name the instance (its index empty), FIXTURE_DIR holds
// scene1.jpg, scene2.jpg and scene4.png, and OTHER_ORIGIN serves
// /attack.html, a page of another origin that posts a form to the instance's
// "/clear". Prints one line per failed check and "N passed, M failed"; exits
// 1 when a check failed.
'use strict';
const puppeteer = require('puppeteer-core');

const [port, prefix, fixtures, otherOrigin] = process.argv.slice(2);
const base = 'http://127.0.0.1:' + port;
const home = base + prefix + '/';
let passed = 0;
let failed = 0;

function check(ok, what) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log('FAILED: ' + what);
  }
}

async function entryIds(page) {
  await page.goto(base + prefix + '/list');
  return page.$$eval('td.id', (cells) => cells.map((c) => c.textContent).filter((t) => t !== ''));
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    // Generous: the instance may run under a sanitizer on a busy machine.
    page.setDefaultTimeout(120000);
    page.setDefaultNavigationTimeout(120000);
    const errors = [];
    const requests = [];
    const dialogs = [];
    let acceptDialogs = false;
    page.on('pageerror', (e) => errors.push(page.url() + ': ' + (e.stack || e.message)));
    // Network answers (the 404 of a favicon or of the not-found page) are
    // not script errors.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
    });
    page.on('request', (r) => requests.push({ url: r.url(), method: r.method() }));
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      if (acceptDialogs) await d.accept();
      else await d.dismiss();
    });
    const posts = (path) => requests.filter((r) => r.method === 'POST' && r.url === base + prefix + path).length;

    // Home page: its scripts run, every form lies under the prefix.
    await page.goto(home);
    check((await page.title()) === 'VIMO4 Instance 4.1', 'home title');
    check((await page.evaluate(() => jQuery.fn.jquery)) === '1.9.1', 'jQuery 1.9.1 inline');
    const actions = await page.$$eval('form[action]', (forms) => forms.map((f) => f.getAttribute('action')));
    check(actions.length === 7 && actions.every((a) => a.startsWith(prefix + '/')), 'form actions under the prefix');

    // The add form refuses to send what is missing.
    const addForm = 'form[action="' + prefix + '/add"]';
    await page.click(addForm + ' input[type=submit]');
    check(dialogs.pop() === 'Warning: missing id.', 'missing id alert');
    await page.type(addForm + ' input[name=id]', 'b1');
    await page.click(addForm + ' input[type=submit]');
    check(dialogs.pop() === 'Warning: missing image.', 'missing image alert');
    check(posts('/add') === 0, 'nothing posted while the form is incomplete');

    // A complete add lands on the success page, whose button lists the index.
    await page.type(addForm + ' textarea[name=summary]', 'first <b>bold</b>');
    const file = await page.$(addForm + ' input[name=fname]');
    await file.uploadFile(fixtures + '/scene1.jpg');
    await Promise.all([page.waitForNavigation(), page.click(addForm + ' input[type=submit]')]);
    check((await page.content()).includes('Entry succesfully added to the VIMO4 index.'), 'add success page');
    await Promise.all([page.waitForNavigation(), page.click('button')]);
    check(page.url() === base + prefix + '/list', 'the success page lists the index');
    check((await page.$$('td.summary b')).length === 0, 'a summary with markup shows as text');
    const summaries = await page.$$eval('td.summary', (cells) => cells.map((c) => c.textContent));
    check(summaries[0] === 'first <b>bold</b>', 'the summary as stored');

    // Several entries at once: the PNG is refused in the page, the others
    // posted with random ids and their file names as summaries.
    await page.goto(home);
    const before = posts('/add');
    const files = await page.$('#files');
    await files.uploadFile(fixtures + '/scene1.jpg', fixtures + '/scene4.png', fixtures + '/scene2.jpg');
    await page.waitForFunction(() => document.getElementById('uploadOk').textContent === '2', { timeout: 120000 });
    check(posts('/add') - before === 2, 'two images posted');
    check((await page.$eval('#error', (e) => e.textContent)) === "Une erreur est survenue lors de l'upload.",
          'the PNG is reported');
    check((await page.$eval('#uploadMax', (e) => e.textContent)) === '3', 'progress of three');
    check(await page.$eval('#submitMultiplFiles', (e) => e.disabled && e.classList.contains('off')),
          'the button stays disabled');
    const ids = await entryIds(page);
    const uuids = ids.filter((id) => /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id));
    check(ids.length === 3 && uuids.length === 2, 'two entries with random ids: ' + ids.join(','));
    const names = await page.$$eval('td.summary', (cells) => cells.map((c) => c.textContent).sort());
    check(names.includes('scene1.jpg') && names.includes('scene2.jpg'), 'file names as summaries');

    // The list sorts by a column header click.
    const header = (await page.$$('th'))[0];
    await header.click();
    await header.click();
    const reversed = await page.$$eval('td.id', (cells) => cells.map((c) => c.textContent).filter((t) => t !== ''));
    check(JSON.stringify(reversed) === JSON.stringify(ids.slice().reverse()),
          'a second click on the id column reverses the rows');

    // Searches from the home page: by id, and by a chosen file at once.
    await page.goto(home);
    const idForm = 'form[onsubmit="return formIDValidate(this);"]';
    await page.click(idForm + ' input[type=submit]');
    check(dialogs.pop() === 'Please enter an ID', 'empty id alert');
    await page.type(idForm + ' input[name=id]', 'b1');
    await Promise.all([page.waitForNavigation(), page.click(idForm + ' input[type=submit]')]);
    check((await page.title()) === 'VIMO: search by id', 'search by id page');
    check((await page.$eval('p', (p) => p.textContent)) === 'first <b>bold</b>', 'its summary as text');
    await page.goto(home);
    const chooser = await page.$('#file1');
    await Promise.all([page.waitForNavigation(), chooser.uploadFile(fixtures + '/scene1.jpg')]);
    check((await page.title()) === 'VIMO Request', 'a chosen file is searched at once: ' + page.url() + ' ' +
          (await page.title()));
    const found = await page.$$eval('span.id', (spans) => spans.map((s) => s.textContent));
    check(found.includes('b1'), 'the search finds the entry');

    // Delete from the list page: one row, exactly that entry.
    await page.goto(base + prefix + '/list');
    const rowForm = await page.$('td.id + td.summary + td.delete form');
    const firstId = await page.$eval('td.id', (c) => c.textContent);
    await Promise.all([page.waitForNavigation(), rowForm.$eval('input[type=submit]', (b) => b.click())]);
    check((await page.content()).includes('The entry has been successfully removed from the index.'), 'row delete');
    const left = await entryIds(page);
    check(left.length === 2 && !left.includes(firstId), 'the row deleted is gone');

    // Clear asks first; dismissed, nothing is sent.
    await page.goto(home);
    const clearButton = 'form[action="' + prefix + '/clear"] input[type=submit]';
    await page.click(clearButton);
    check(dialogs.pop() === 'WARNING: You are about to delete all indexed data. Click OK to continue ?',
          'clear confirmation text');
    check(posts('/clear') === 0, 'a dismissed clear sends nothing');

    // A page of another origin that posts to "/clear" is refused.
    await page.goto(otherOrigin + '/attack.html');
    await page.waitForFunction(() => document.title !== 'attack', { timeout: 30000 }).catch(() => {});
    check((await page.content()).includes('Forbidden'), 'cross-site post refused');
    check((await entryIds(page)).length === 2, 'the index is unchanged');

    // Clear accepted from the home page.
    await page.goto(home);
    acceptDialogs = true;
    await Promise.all([page.waitForNavigation(), page.click(clearButton)]);
    acceptDialogs = false;
    check((await page.content()).includes('The database has been successfully cleared.'), 'clear page');

    // The not-found page writes its own address as text.
    const missing = base + '/nothing/%3Cb%3Ex%3C/b%3E';
    const response = await page.goto(missing);
    check(response.status() === 404, 'not-found status');
    check((await page.$eval('#url', (e) => e.textContent)) === page.url(), 'the address shown');
    check((await page.$$('#url b')).length === 0, 'the address is not markup');

    const outside = requests.filter((r) => !r.url.startsWith(base) && !r.url.startsWith(otherOrigin) &&
                                           !r.url.startsWith('data:'));
    check(outside.length === 0, 'no request to another host: ' + outside.map((r) => r.url).join(' '));
    check(errors.length === 0, 'no script errors: ' + errors.join(' | '));
  } finally {
    await browser.close();
  }
}

main()
  .catch((e) => {
    failed++;
    console.log('FAILED: ' + (e && e.stack ? e.stack : e));
  })
  .finally(() => {
    console.log(passed + ' passed, ' + failed + ' failed');
    process.exit(failed === 0 ? 0 : 1);
  });
